#pragma once
// The CSV exports (text forms in text.h). Every row starts with the
// document's key in lowercase hexadecimal without leading zeros, under
// "_id" in root files and "_parent_id" in child files.
//
// Manifest export (the manifest has entities): the root entity's file has
// one row per document; every entity below it, at any depth, gets a file
// with one row per embedded document found under its parent_field (a
// document, or the documents of an array) in a document of its parent
// entity. A child row starts with its parent row's key under "_parent_id";
// a child with a join_key has that column next, holding the parent
// document's value of that field (empty when absent); a child without one
// has no such column. A child entity with children of its own has then
// the column "_id", its row's key: the parent row's key, ".", and the
// row's number (from 0) among the rows of its entity under that parent
// row ("1f3a.0", "1f3a.0.2"), which its children's rows hold under
// "_parent_id". An entity's columns are its `fields`; an entity without
// any takes every name the first 50 documents hold where its rows come
// from (the root: their top-level fields; a child: the fields of the
// embedded documents under its parent_field), but those its children
// take, and fields met only later are named in the result text. The
// import of an entity's rows always builds an array, so a child's field
// that holds a document is named as one that reads back as the other
// kind. Fields below the root are named by their path ("lines.parts.p").
// Entities outside the root's tree (further parent entities) get no file
// and are named in the result text ("... (entities left out: x)").
//
// Without entities the first 50 documents are sampled: their top-level
// names in first-seen order are the columns. When none of them held an
// embedded document (or an array starting with one) the simple export
// writes "export.csv". Otherwise the flattened export writes "export.csv"
// with the other fields, one "export_<field>.csv" per nested field (the
// name made safe for a file name: "/" and NUL become "_", "." and ".."
// become "_", a clash gets "_2", "_3"...) whose header is "_parent_id",
// the identifier-like root fields ("id" or ending in "_id", repeated in
// every row) and every name the sampled embedded documents under that
// field hold. Both write "export_manifest.yaml" (export_layout.h), from
// which an import without entities puts the documents back together.
// Rows follow their header; fields a header lacks, what a field whose
// rows go to a child file holds besides documents (plain values, other
// array elements, an empty array), and values a cell shows only as a
// placeholder (a document deeper than the child files reach, an array
// holding documents, arrays or regular expressions) are named in the
// result text ("... (fields
// left out: a, items.b)") instead of being lost silently. The exports
// without entities name as well, each in a note of its own, the nested
// fields whose rows read back as the other kind (the description gives
// one kind per field from the sample, and the import embeds one row as a
// document only where it says "document": so a later document's one-item
// array comes back as a document, or its document as an array), and the
// fields written as an empty cell (an empty string, a regular expression,
// null), which their import reads as absent. The manifest export names
// those written as an empty cell as well (but null, which its import
// reads back as null). Every export names the fields a document holds
// more than once: a row takes the first value. A note shows its first 10
// names (64 bytes of each at most) and counts the others ("a, b and 12
// more"), so that the reply fits one message whatever the store holds.
//
// An export without entities whose description would be longer than an
// import reads (kMaxExportLayoutBytes), and any export a header line of
// which would be (kMaxCsvHeaderBytes), fail with ValueTooLarge, saying so
// (ExportSource::why), before they put any file in place.

#include <string>
#include <string_view>

#include "db/src/exim/exporter.h"

namespace exim {

[[nodiscard]] utils::Result<std::string> exportCsv(const ExportSource& src,
                                                   std::string_view store_name,
                                                   std::string_view dir);
// Fails with MissingOutputDir or MissingParentEntity before any file is made.
[[nodiscard]] utils::Result<std::string> exportCsvManifest(
    const ExportSource& src, const utils::manifest::EximManifest& manifest);

// A nested field's name as it appears in a file name (see above), not yet
// made unique.
std::string safeFileNamePart(std::string_view field);

}  // namespace exim
