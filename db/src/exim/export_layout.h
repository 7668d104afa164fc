#pragma once
// "export_manifest.yaml": the description a CSV export without entities
// writes beside its files, and which an import without entities reads to
// put the documents back together.
//
//   source: shop
//   format: csv
//   files:
//     - name: /srv/exports/export.csv
//       role: parent
//       fields: [_id, customer_id, name]
//     - name: /srv/exports/export_items.csv
//       role: child
//       parent_field: items              the field the rows came from
//       embed: array                     array | document
//       link_field: _parent_id
//       injected_fields: [customer_id]   copies of root fields
//
// Rows of a child file start with the root row's `_id` (the link field),
// then the injected copies, then the embedded document's fields. `embed`
// says whether the field held a document or an array of documents.
// A name other than letters, digits, "_", ".", "/", "-", "$" and bytes
// above 0x7f is written in double quotes, a quote and a backslash escaped
// with a backslash and a control byte as \xHH, so every field name reads
// back. A `name` is the file's path when written; the reader keeps the
// part after the last "/", the file inside the folder it is read from.

#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/error.h"

namespace exim {

inline constexpr std::string_view kExportLayoutFile = "export_manifest.yaml";

// The largest description an import reads, and so the largest an export
// writes: an export whose description would be longer is refused before it
// writes any file. A description is a few lines per file and the names of
// the root file's columns, so only a store whose first documents hold tens
// of thousands of distinct names comes near it.
inline constexpr size_t kMaxExportLayoutBytes = 16 << 20;

// The longest header line of a CSV file an import reads, and so the
// longest an export writes (refused before any file is made, like a
// longer description). A header holds a file's column names, as the
// description does, so it is bounded like the description and not like
// the lines of data, which are bounded by the largest document.
inline constexpr size_t kMaxCsvHeaderBytes = kMaxExportLayoutBytes;

struct ExportLayout {
  struct Child {
    std::string file;   // file name inside the folder
    std::string field;  // the root documents' field
    bool document = false;  // a document under the field, not an array
    std::vector<std::string> injected;
  };
  std::string root_file;
  std::vector<std::string> root_fields;  // "_id" first
  std::vector<Child> children;
};

// The text of the description; `dir` prefixes each file name.
std::string writeExportLayout(std::string_view store, std::string_view dir,
                              const ExportLayout& layout);

// Reads a description. A child written without `parent_field` (by an
// earlier version) takes the field from its file name "export_<field>.csv";
// without `embed` it is an array. Fails with InvalidManifest when there is
// no parent file, a role is neither parent nor child, or a quoted name or
// a list does not close.
[[nodiscard]] utils::Result<ExportLayout> readExportLayout(std::string_view text);

}  // namespace exim
