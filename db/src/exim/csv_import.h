#pragma once
// The CSV imports.
//
// Text: lines end at a line feed, a carriage return or both, outside double
// quotes; inside quotes they belong to the line. The first line is always
// the header; empty lines after it are skipped. Fields split at commas, no
// trimming; a quote at a field's start opens a quoted field, which runs to
// a quote not followed by another, and a doubled quote inside it stands for
// one quote (so export -> import keeps quotes, commas and line feeds); a
// quote inside other text is a character of it. Text right after a closing
// quote starts a field of its own. A quoted field still open at the end of
// the file fails with UnterminatedString, and a line longer than the text
// of any document the store takes (maxCsvLineBytes) with
// DocumentSizeExceedsAllowedLength.
//
// Columns are the header's. Without a field list in the source, every
// column is stored under its header's name, as a string. A field list
// selects and types columns: each listed field takes the column whose
// header holds its name (a field the header lacks fails with MissingField
// before anything is stored); other columns are not stored. Where the
// header holds the key or a copied join key an export wrote (below) and a
// column of the same name after it, a listed field takes that column, the
// document's own value, and the copy only when there is no such column. No
// document holds a name twice: a header naming a stored column twice, a
// field listed twice, a field that is a column and the rows of a child
// too, or the rows of two children, fails with DuplicateField before
// anything is stored. A cell
// becomes: empty -> null; string -> the text; int -> int64 (optional sign,
// "_" between digits); double -> double (the whole text); bool -> true for
// "1" and "true", false for "0" and "false"; datetime -> UTC datetime of
// the integer text; objectid -> the 12 bytes of 24 hex digits. A text that
// does not convert fails with InvalidFieldType.
//
// A parent file whose first column is "_id" holds the key an export wrote
// there: without a field list naming it, that column is not stored.
//
// Every line holds at most as many cells as the header has columns (empty
// cells past them aside): a line with more fails with InvalidData. Columns
// beyond a line's cells are absent from its document.
//
// Flat import (no child source): one document per line of the parent
// source's file. A file of zero bytes fails with EmptyCsv.
//
// Hierarchical import (some source is a child): every file is read first
// (a missing file fails with FileNotFound, naming it, before anything is
// stored), each child file's lines grouped by their link value. A child
// file whose first column is "_parent_id" links to its parent file's
// column "_id": the parent's first column, or, in a parent file that
// itself starts with "_parent_id", the column right after that one and its
// copies (the files an export writes: the link and key columns are never
// stored, and a column of the child's join key right after "_parent_id"
// is then the export's copy of a parent field, left out when the child has
// no field list); any other child links by its join_key, a column both
// files carry. Then each line
// of the parent file becomes a document that receives, for every child
// with an embed_as, the array (under embed_as) of that child's lines whose
// link value equals the parent line's, built the same way at any depth.
// Only the lines of one parent are read from the child files at a time.
// Child lines that join no parent line are counted and named in the result
// ("... (N child rows joined no parent: items.csv (N))"); when child files
// hold lines and not one of them joins, the import fails with
// NoChildRowJoined before anything is stored. Parent lines that share a
// link value each get the child lines of that value, and the result names
// the child lines so stored more than once ("... (2 child rows stored
// under more than one parent row, as those rows share a key: items.csv (1:
// line 2), parts.csv (1: line 2))").
//
// Import without entities: the counterpart of the export without entities
// (csv_export.h). It reads "export_manifest.yaml" (export_layout.h), which
// must describe the "export.csv" beside it and hold at most
// kMaxExportLayoutBytes (InvalidManifest otherwise), and the files it names, or "export.csv" alone when there is none. The
// "_id" column, the "_parent_id" column and the copied parent fields are
// not stored, an empty cell is a field the document did not have, a child
// file's rows go back under the field they came from, as an array, or as
// a document where the export found documents.
//
// Results: "imported N documents into STORE". A failure names the file and
// line (and field) at fault through Importer::noteFailure.

#include <string>
#include <string_view>
#include <vector>

#include "db/src/exim/importer.h"
#include "lib/bson/document.h"

namespace exim {

// The longest line of data (line end aside) a CSV import reads in a file
// whose header has `columns` cells, when the store takes documents up to
// `max_doc_size` bytes; the exports refuse a document whose line would be
// longer, so that what they write, the same server reads back.
uint64_t maxCsvLineBytes(uint64_t max_doc_size, size_t columns);

[[nodiscard]] utils::Result<std::string> importCsv(Importer& importer,
                                                   const utils::manifest::ImportSpec& spec);

// Splits one line into its field texts (quotes removed, doubled quotes
// unescaped). `out` is reused: its strings keep their capacity.
void splitCsvLine(std::string_view line, std::vector<std::string>& out, size_t& count);

// Appends one cell under `name` with the type's rule; InvalidFieldType
// when the text does not convert.
[[nodiscard]] utils::Result<void> putTypedField(bson::BsonDocument& doc, std::string_view name,
                                                utils::manifest::FieldType type,
                                                std::string_view cell);

}  // namespace exim
