// The export and import manifest: line rules, block and inline forms,
// errors, import specifications and build order.

#include "lib/utils/manifest.h"

#include <gtest/gtest.h>

namespace {

using namespace utils::manifest;
using utils::Error;

constexpr std::string_view kOrders =
    "# nightly orders\n"
    "store: orders\n"
    "format: csv\n"
    "output_dir: /srv/exports\n"
    "entities:\n"
    "  - name: orders\n"
    "    file: orders.csv\n"
    "    role: parent\n"
    "    fields:\n"
    "      - name: id\n"
    "        type: int\n"
    "      - {name: placed_at, type: datetime}\n"
    "  - name: items\n"
    "    file: items.csv\n"
    "    role: child\n"
    "    parent: orders\n"
    "    parent_field: lines\n"
    "    join_key: order_id\n"
    "  - {name: notes, file: notes.csv, role: child, parent: orders}\n";

TEST(Manifest, BlockAndInlineEntitiesWithTheirFieldsAndBuildOrder) {
  auto m = parseManifestYaml(kOrders);
  ASSERT_TRUE(m) << utils::errorName(m.error());
  EXPECT_EQ(m->store, "orders");
  EXPECT_EQ(m->format, ExportFormat::csv);
  EXPECT_EQ(m->output_dir, "/srv/exports");
  ASSERT_EQ(m->entities.size(), 3u);
  const EntityDef& orders = m->entities[0];
  EXPECT_EQ(orders.role, FileRole::parent);
  EXPECT_EQ(orders.fields, (std::vector<FieldDescriptor>{{"id", FieldType::int_},
                                                         {"placed_at", FieldType::datetime}}));
  const EntityDef& items = m->entities[1];
  EXPECT_EQ(items.file, "items.csv");
  EXPECT_EQ(items.parent, "orders");
  EXPECT_EQ(items.parent_field, "lines");
  EXPECT_EQ(items.join_key, "order_id");
  EXPECT_TRUE(items.fields.empty());
  EXPECT_EQ(m->entities[2].name, "notes");
  EXPECT_EQ(m->findRoot(), &orders);
  EXPECT_EQ(m->findChildren("orders").size(), 2u);

  const ImportSpec spec = m->toImportSpec();
  EXPECT_EQ(spec.target, "orders");
  EXPECT_FALSE(spec.file_path);
  ASSERT_TRUE(spec.sources);
  ASSERT_EQ(spec.sources->size(), 3u);
  EXPECT_EQ((*spec.sources)[1].file, "/srv/exports/items.csv");
  EXPECT_EQ((*spec.sources)[1].file_name, "items.csv");
  EXPECT_EQ((*spec.sources)[1].embed_as, "lines");
  auto order = spec.buildOrder();
  ASSERT_TRUE(order);
  std::vector<std::string> names;
  for (const auto* s : *order) names.push_back(*s->name);
  EXPECT_EQ(names, (std::vector<std::string>{"items", "notes", "orders"}));
}

// Each text with the outcome of its parse: an error name, or a short
// description of the manifest ("store|format|output_dir|query|entity
// names:field names...").
std::string describe(std::string_view text) {
  auto m = parseManifestYaml(text);
  if (!m) return std::string(utils::errorName(m.error()));
  std::string out = m->store + "|" + std::to_string(static_cast<int>(m->format)) + "|" +
                    m->output_dir.value_or("-") + "|" + m->query.value_or("-") + "|";
  for (const EntityDef& e : m->entities) {
    out += e.name + ":";
    for (const FieldDescriptor& f : e.fields) {
      out += f.name + "/" + std::to_string(static_cast<int>(f.field_type)) + ",";
    }
    out += ";";
  }
  return out;
}

TEST(Manifest, LineRulesAndErrorsTable) {
  const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"store: s\nformat: json", "s|2|-|-|"},
      {"store: s\nformat: JSON\n", "InvalidFormat"},
      {"store: s\nformat:\n", "MissingFormat"},
      {"format: csv\n", "MissingStore"},
      {"store: \"s\"\r\nformat: bson\r\nquery: 'a'\r\n", "\"s\"|1|-|a|"},
      // Comments end a line as in YAML: a '#' after a blank, outside quotes.
      {"store: s # note\nformat: csv            # bson | json | csv\n", "s|3|-|-|"},
      {"store: s#1\nformat: bson\t# x\nquery: 'a # b' # c\noutput_dir: \"/d #2\"\n",
       "s#1|1|\"/d #2\"|a # b|"},
      {"store: s\nformat: csv\nentities:   # files\n  - name: a  # root\n    file: a.csv # f\n"
       "    role: parent  # r\n    fields:\n      - name: n # n\n        type: int  # t\n"
       "  - {name: b, file: b.csv, role: child}  # c\n",
       "s|3|-|-|a:n/2,;b:;"},
      {"store: s\nformat: bson\nstore: t\n", "t|1|-|-|"},
      // Keys after the entities line are not read.
      {"store: s\nentities:\nformat: csv\n", "MissingFormat"},
      // A comment under an entity; a bracketed field line gives no fields.
      {"store: s\nformat: csv\nentities:\n  - name: a\n    # c\n    file: a.csv\n"
       "    role: parent\n    fields: [id, total]\n",
       "s|3|-|-|a:;"},
      // Field items level with their fields line start a new entity.
      {"store: s\nformat: csv\nentities:\n  - name: a\n    file: a.csv\n    role: parent\n"
       "    fields:\n    - name: id\n",
       "MissingEntityRole"},
      // Tabs count double.
      {"store: s\nformat: csv\nentities:\n\t- name: a\n\t\tfile: a.csv\n\t\trole: parent\n"
       "\t\tfields:\n\t\t\t- name: x\n\t\t\t\ttype: double\n",
       "s|3|-|-|a:x/3,;"},
      // A field without a type line is a string; the line after it is read
      // for itself, be it the next field (block or inline) or the next
      // entity.
      {"store: s\nformat: csv\nentities:\n  - name: a\n    file: a.csv\n    role: parent\n"
       "    fields:\n      - name: a\n      - name: b\n      - name: c\n        type: int\n",
       "s|3|-|-|a:a/1,b/1,c/2,;"},
      {"store: s\nformat: csv\nentities:\n  - name: a\n    file: a.csv\n    role: parent\n"
       "    fields:\n      - name: a\n      # no type\n      - {name: b, type: bool}\n"
       "      - name: c\n  - name: b\n    file: b.csv\n    role: child\n    fields:\n"
       "      - name: d\n",
       "s|3|-|-|a:a/1,b/4,c/1,;b:d/1,;"},
      // A line that is no type line is not taken as one, whatever it holds.
      {"store: s\nformat: csv\nentities:\n  - name: a\n    file: a.csv\n    role: parent\n"
       "    fields:\n      - name: a\n        kind: int\n      - name: b\n        type: double\n",
       "s|3|-|-|a:a/1,b/3,;"},
      // Blank and comment lines between a field's name and type lines are
      // passed over, at the end of the text too.
      {"store: s\nformat: csv\nentities:\n  - name: a\n    file: a.csv\n    role: parent\n"
       "    fields:\n      - name: n\n\n        # the type\n   \t\r\n        type: int\n"
       "      - name: d  # when\n        # type: bool\n        type: datetime\n"
       "      - name: s\n\n  # end\n",
       "s|3|-|-|a:n/2,d/5,s/1,;"},
      {"store: s\nformat: csv\nentities:\n  - name: a\n    file: a.csv\n    role: Parent\n",
       "InvalidRole"},
      {"store: s\nformat: csv\nentities:\n  - {name: a, file: a.csv, role: Parent}\n",
       "MissingEntityRole"},
      {"store: s\nformat: csv\nentities:\n  - {file: a.csv, role: parent}\n",
       "MissingEntityName"},
      {"store: s\nformat: csv\nentities:\n  - name: a\n    role: parent\n", "MissingEntityFile"},
      // A hyphen line without name sets nothing (its file is lost); the keys
      // after it wait for the next named entity.
      {"store: s\nformat: csv\nentities:\n  - file: x.csv\n    role: child\n  - name: b\n",
       "MissingEntityFile"},
      // An inline entity right after a field list is read like any other.
      {"store: s\nformat: csv\nentities:\n  - name: a\n    file: a.csv\n    role: parent\n"
       "    fields:\n      - {name: x, type: bool}\n  - {name: b, file: b.csv, role: child}\n",
       "s|3|-|-|a:x/4,;b:;"},
      {"store: s\nformat: csv\nentities:\n  - name: a\n    file: a.csv\n    role: parent\n"
       "    fields:\n      - name: x\n        type: bool\n  - {name: b, role: child}\n",
       "MissingEntityFile"},
      // Entities are known by their names: one name given twice is
      // refused, whatever the roles and files.
      {"store: s\nformat: csv\nentities:\n  - {name: r, file: r.csv, role: parent}\n"
       "  - {name: l, file: a.csv, role: child, parent: r}\n"
       "  - {name: l, file: b.csv, role: child, parent: r}\n",
       "InvalidManifest"},
      {"store: s\nformat: json\nentities:\n  - {name: r, file: r.json, role: parent}\n"
       "  - {name: r, file: r2.json, role: child, parent: r}\n",
       "InvalidManifest"},
      // Entities whose parents point at each other.
      {"store: s\nformat: csv\nentities:\n  - {name: r, file: r.csv, role: parent}\n"
       "  - {name: a, file: a.csv, role: child, parent: b}\n"
       "  - {name: b, file: b.csv, role: child, parent: a}\n",
       "ManifestCycle"},
      // A parent that names no entity, or one outside the root's tree: the
      // entity's file would be neither read nor written.
      {"store: s\nformat: csv\nentities:\n  - {name: o, file: o.csv, role: parent}\n"
       "  - {name: l, file: l.csv, role: child, parent: orders, parent_field: x}\n",
       "MissingParentEntity"},
      {"store: s\nformat: csv\nentities:\n  - {name: o, file: o.csv, role: parent}\n"
       "  - {name: l, file: l.csv, role: child, parent: o}\n"
       "  - {name: ll, file: ll.csv, role: child, parent: nobody}\n",
       "MissingParentEntity"},
      {"store: s\nformat: csv\nentities:\n  - {name: o, file: o.csv, role: parent}\n"
       "  - {name: p, file: p.csv, role: parent}\n"
       "  - {name: l, file: l.csv, role: child, parent: p}\n",
       "MissingParentEntity"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.text), c.want) << c.text;
}

// The refusal of a parent link says which entity names which parent, and
// the refusal of a repeated name says which name.
TEST(Manifest, UnknownParentIsNamed) {
  const struct {
    std::string_view entities;
    Error error;
    std::string_view why;
  } cases[] = {
      {"  - {name: o, file: o.csv, role: parent}\n"
       "  - {name: i, file: i.csv, role: child, parent: o}\n"
       "  - {name: l, file: l.csv, role: child, parent: i2}\n",
       Error::MissingParentEntity, "entity 'l' names parent 'i2', which is no entity"},
      {"  - {name: o, file: o.csv, role: parent}\n"
       "  - {name: p, file: p.csv, role: parent}\n"
       "  - {name: i, file: i.csv, role: child, parent: p}\n"
       "  - {name: l, file: l.csv, role: child, parent: i}\n",
       Error::MissingParentEntity,
       "entity 'i' names parent 'p', which is outside the tree of the root entity 'o'"},
      // Read as one entity by its children, the second would be a circle.
      {"  - {name: o, file: o.csv, role: parent}\n"
       "  - {name: i, file: i.csv, role: child, parent: o}\n"
       "  - {name: i, file: j.csv, role: child, parent: i}\n",
       Error::InvalidManifest, "two entities are named 'i'"},
  };
  for (const auto& c : cases) {
    std::string why;
    auto m = parseManifestYaml("store: s\nformat: csv\nentities:\n" + std::string(c.entities),
                               &why);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), c.error);
    EXPECT_EQ(why, c.why);
  }
}

TEST(Manifest, ImportPathsForEachFormat) {
  auto json = parseManifestYaml("store: s\nformat: json\n");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->toImportSpec().file_path, "export.json");
  EXPECT_FALSE(json->toImportSpec().sources);
  auto bson = parseManifestYaml(
      "store: s\nformat: bson\noutput_dir: out/\nentities:\n"
      "  - {name: c, file: c.bson, role: child}\n  - {name: p, file: p.bson, role: parent}\n");
  ASSERT_TRUE(bson);
  EXPECT_EQ(bson->toImportSpec().file_path, "out//p.bson");
  auto csv = parseManifestYaml(
      "store: s\nformat: csv\noutput_dir: /d\nentities:\n"
      "  - {name: p, file: /abs.csv, role: parent}\n");
  ASSERT_TRUE(csv);
  EXPECT_EQ((*csv->toImportSpec().sources)[0].file, "/d//abs.csv");
}

TEST(Manifest, BuildOrderRulesAndCycles) {
  // Children without a parent hang under the root.
  auto m = parseManifestYaml(
      "store: s\nformat: csv\nentities:\n"
      "  - {name: root, file: r.csv, role: parent}\n"
      "  - {name: a, file: a.csv, role: child}\n"
      "  - {name: aa, file: aa.csv, role: child, parent: a}\n"
      "  - {name: b, file: b.csv, role: child}\n");
  ASSERT_TRUE(m);
  const ImportSpec spec = m->toImportSpec();
  auto order = spec.buildOrder();
  ASSERT_TRUE(order);
  std::string names;
  for (const auto* s : *order) names += *s->name + " ";
  EXPECT_EQ(names, "aa a b root ");

  // A child named like its parent and pointing at that name would be walked
  // without end. A manifest never names two entities alike, but the import
  // of an export's own files takes its sources' names from their files.
  ImportSpec self;
  self.sources.emplace(2);
  (*self.sources)[0].name = "r";
  (*self.sources)[0].role = FileRole::parent;
  (*self.sources)[1].name = "r";
  (*self.sources)[1].parent = "r";
  (*self.sources)[1].role = FileRole::child;
  auto cyc = self.buildOrder();
  ASSERT_FALSE(cyc);
  EXPECT_EQ(cyc.error(), Error::ManifestCycle);

  // Without a parent entity the order is empty.
  auto none = parseManifestYaml(
      "store: s\nformat: csv\nentities:\n  - {name: c, file: c.csv, role: child}\n");
  ASSERT_TRUE(none);
  auto empty = none->toImportSpec().buildOrder();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
