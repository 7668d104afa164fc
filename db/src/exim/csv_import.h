#pragma once
// The CSV imports.
//
// Text: lines end at a line feed, a carriage return or both, outside double
// quotes; inside quotes they belong to the line. The first line is always
// the header; empty lines after it are skipped. Fields split at commas, no
// trimming; a quoted field runs to a quote not followed by another, and a
// doubled quote inside it stands for one quote (so export -> import keeps
// quotes, commas and line feeds). Text right after a closing quote starts a
// field of its own.
//
// Columns are the source's manifest fields (by position) or, without any,
// the header's names as strings. A cell becomes: empty -> null; string ->
// the text; int -> int64 (optional sign, "_" between digits); double ->
// double (the whole text); bool -> true for "1" and "true", else false;
// datetime -> UTC datetime of the integer text; objectid -> the 12 bytes of
// 24 hex digits (a pair that is no hex byte gives 0). A text that does not
// convert is stored as a string.
//
// Flat import (no child source): one document per line of the parent
// source's file; cells beyond the columns are ignored, columns beyond the
// cells are absent. A file of zero bytes fails with EmptyCsv.
//
// Hierarchical import (some source is a child): every child file is indexed
// first (missing files fail before anything is stored): its lines grouped
// by the text of its join_key column. Then each line of the parent file
// becomes a document that receives, for every child with a name, an
// embed_as and a join_key, the array (under embed_as) of that child's lines
// whose join column holds the same text as the parent line's column of that
// name, built the same way at any depth. Only the lines of one parent are
// read from the child files at a time. Columns named "_parent_id" are left
// out of child documents. Linkage that does not match leaves the array out.
//
// Results: "imported N documents into STORE".

#include <string>
#include <string_view>
#include <vector>

#include "db/src/exim/importer.h"
#include "lib/bson/document.h"

namespace exim {

[[nodiscard]] utils::Result<std::string> importCsv(Importer& importer,
                                                   const utils::manifest::ImportSpec& spec);

// Splits one line into its field texts (quotes removed, doubled quotes
// unescaped). `out` is reused: its strings keep their capacity.
void splitCsvLine(std::string_view line, std::vector<std::string>& out, size_t& count);

// Appends one cell under `name` with the type's rule.
[[nodiscard]] utils::Result<void> putTypedField(bson::BsonDocument& doc, std::string_view name,
                                                utils::manifest::FieldType type,
                                                std::string_view cell);

}  // namespace exim
