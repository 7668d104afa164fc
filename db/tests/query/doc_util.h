#pragma once
// Test documents written as JSON. Numbers that are integers become int32
// when they fit and int64 otherwise, other numbers doubles. Objects with one
// member spell kinds JSON lacks: {"$i64": 7} an int64, {"$nan": 1} a NaN
// double, {"$datetime": 5} a UTC datetime.

#include <string>
#include <string_view>

namespace query_test {

// The BSON bytes of the JSON object `json`; aborts the test program on a
// malformed text.
std::string doc(std::string_view json);

// The aggregation result document as text, one group per line:
// "key{f=v,...} values{name=i:3,name=d:2.5,name=null}" ("key=null" without
// a group-by list), then "total=N". Values: int64 "i:3", int32 "i32:3",
// double "d:2.5", strings as they are, "true"/"false", "null", a document
// "{f=v,...}", an array "[0=v,...]", "datetime".
std::string describeAggregation(std::string_view result);

}  // namespace query_test
