#pragma once
// Test helper: a BSON document rendered as one line of text, so that tests
// can compare field names, their order, their types and their values in one
// assertion.
//
//   {"a":int32 1,"b":{"c":string "x"},"d":double 2.5,"e":bool true}

#include <string>
#include <string_view>
#include <vector>

namespace admin_test {

// The rendering of the encoded document `bytes`; "<bad bson: ...>" when the
// bytes are not a document.
std::string renderBson(std::string_view bytes);

// The same with every value left out ("a:int32,b:{c:string}"): the names,
// order and types only.
std::string bsonShape(std::string_view bytes);

// The documents of a concatenated listing, each as its bytes; a single
// "<bad listing>" entry when the lengths do not add up.
std::vector<std::string> splitDocs(std::string_view bytes);

// A rendering with every zero number taken out: it holds no "int" or
// "double" exactly when every number of the document was 0.
std::string withoutZeros(std::string rendered);

}  // namespace admin_test
