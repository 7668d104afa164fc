#include "ctl/src/init/zig_wasm.h"

#include "ctl/src/main/console.h"

namespace init::zig::wasm {

namespace {

using common::concat;

constexpr std::string_view kBuildHead = R"TXT(    const web_mod = bramb_dep.module("web");
    const orvane_dep = b.dependency("orvane", .{});
    const orvane_mod = orvane_dep.module("orvane");

    // Both packages share one copy of bson and of tls.
    const bson_mod = orvane_dep.builder.dependency("bson", .{}).module("bson");
    const tls_mod = bramb_dep.builder.dependency("tls", .{}).module("tls");
    web_mod.addImport("bson", bson_mod);
    bramb_mod.addImport("tls", tls_mod);
)TXT";

constexpr std::string_view kBuildModule = R"TXT(
    // The module the database server hosts.
    const wasm_target = b.resolveTargetQuery(.{
        .cpu_arch = .wasm32,
        .os_tag = .freestanding,
    });
    const wasm = b.addExecutable(.{
        .name = ")TXT";

constexpr std::string_view kBuildMiddle = R"TXT(",
        .root_module = b.createModule(.{
            .root_source_file = b.path("src/app.zig"),
            .target = wasm_target,
            .optimize = .ReleaseSmall,
            .imports = &.{
                .{ .name = "web", .module = web_mod },
                .{ .name = "orvane", .module = orvane_mod },
            },
        }),
    });
    wasm.entry = .disabled;
    wasm.rdynamic = true;
    wasm.step.dependOn(&preprocess.step);
    const install_wasm = b.addInstallArtifact(wasm, .{
        .dest_dir = .{ .override = .{ .custom = "wasm" } },
    });

    // Native development server with the same routes.
    const dev = b.addExecutable(.{
        .name = ")TXT";

constexpr std::string_view kBuildTail = R"TXT(-dev",
        .root_module = b.createModule(.{
            .root_source_file = b.path("src/dev.zig"),
            .target = target,
            .optimize = optimize,
            .imports = &.{
                .{ .name = "web", .module = web_mod },
                .{ .name = "bramb", .module = bramb_mod },
                .{ .name = "orvane", .module = orvane_mod },
            },
        }),
    });
    dev.step.dependOn(&preprocess.step);
    const install_dev = b.addInstallArtifact(dev, .{});
    const run_dev = b.addRunArtifact(dev);
    run_dev.step.dependOn(&install_dev.step);

    // Unit tests.
    const domain_mod = b.createModule(.{
        .root_source_file = b.path("src/domain/item.zig"),
        .target = target,
        .optimize = optimize,
        .imports = &.{
            .{ .name = "web", .module = web_mod },
        },
    });
    const domain_tests = b.addTest(.{
        .root_module = b.createModule(.{
            .root_source_file = b.path("tests/domain_test.zig"),
            .target = target,
            .optimize = optimize,
            .imports = &.{
                .{ .name = "domain", .module = domain_mod },
            },
        }),
    });
    const schema_tests = b.addTest(.{
        .root_module = b.createModule(.{
            .root_source_file = b.path("tests/schema_test.zig"),
            .target = target,
            .optimize = optimize,
            .imports = &.{
                .{ .name = "domain", .module = domain_mod },
                .{ .name = "web", .module = web_mod },
            },
        }),
    });

    const test_step = b.step("test", "Run unit tests");
    test_step.dependOn(&b.addRunArtifact(domain_tests).step);
    test_step.dependOn(&b.addRunArtifact(schema_tests).step);

    const wasm_step = b.step("wasm", "Build WASM module");
    wasm_step.dependOn(&install_wasm.step);

    const dev_step = b.step("dev", "Run dev server (native + HTTP)");
    dev_step.dependOn(&run_dev.step);

    const preprocess_step = b.step("preprocess", "Preprocess only");
    preprocess_step.dependOn(&preprocess.step);

    b.getInstallStep().dependOn(&install_wasm.step);
}
)TXT";

constexpr std::string_view kItem = R"TXT(const std = @import("std");
const web = @import("web");

pub const Item = struct {
    id: []const u8 = "",
    name: []const u8 = "",
    price: f64 = 0,
    active: bool = true,

    pub fn isExpensive(self: Item) bool {
        return self.price > 100;
    }
};

pub const ItemSchema = web.Schema(&.{
    .{ .field = "name", .type = .string, .required = true, .min_len = 1, .max_len = 100 },
    .{ .field = "price", .type = .double, .required = true, .min = 0 },
    .{ .field = "active", .type = .boolean },
});

/// Query and path parameters.
pub const ItemParams = struct {
    id: ?[]const u8 = null,
    name: ?[]const u8 = null,
};

/// Body of POST and PUT.
pub const CreateItemBody = struct {
    name: []const u8,
    price: f64,
};
)TXT";

constexpr std::string_view kFindAll = R"TXT(const std = @import("std");
const orvane = @import("orvane");
const domain = @import("../domain/item.zig");
const ItemList = @import("../ui/item_list.zig").ItemList;

pub const FindAllItemsHandler = struct {
    client: *orvane.Client,

    pub fn handle(self: *FindAllItemsHandler, allocator: std.mem.Allocator, req: *const anyopaque) ![]const u8 {
        _ = req;
        var query = orvane.Query.init(allocator, "items");
        defer query.deinit();
        query.limit(20).skip(0);

        const result = try self.client.query(&query);
        defer result.deinit();
        const items = try result.decodeList(domain.Item, allocator);
        defer {
            for (items) |item| {
                allocator.free(item.id);
                allocator.free(item.name);
            }
            allocator.free(items);
        }

        var out: std.ArrayList(u8) = .empty;
        errdefer out.deinit(allocator);
        const view = ItemList{ .items = items };
        try view.render(&out, allocator);
        return out.toOwnedSlice(allocator);
    }
};
)TXT";


constexpr std::string_view kCreate = R"TXT(const std = @import("std");
const orvane = @import("orvane");
const domain = @import("../domain/item.zig");

pub const CreateItemHandler = struct {
    client: *orvane.Client,

    pub fn handle(self: *CreateItemHandler, allocator: std.mem.Allocator, req: *const anyopaque) ![]const u8 {
        const body: *const domain.CreateItemBody = @ptrCast(@alignCast(req));
        const item = domain.Item{ .name = body.name, .price = body.price };
        try self.client.create("items", item);
        return allocator.dupe(u8, "<span>Item created</span>");
    }
};
)TXT";



// A handler that answers every request with one fixed HTML fragment.
std::string fixedHandler(std::string_view type, std::string_view html) {
  return concat({"const std = @import(\"std\");\n\npub const ", type,
                 " = struct {\n    pub fn handle(self: *", type,
                 ", allocator: std.mem.Allocator, req: *const anyopaque) ![]const u8 {\n"
                 "        _ = self;\n        _ = req;\n        return allocator.dupe(u8, \"",
                 html, "\");\n    }\n};\n"});
}

constexpr std::string_view kItemList = R"TXT(const std = @import("std");
const domain = @import("../domain/item.zig");

pub const ItemList = struct {
    items: []const domain.Item,

    pub fn render(self: ItemList, out: *std.ArrayList(u8), allocator: std.mem.Allocator) !void {
        return (
            <div class="page">
                <h1>Items</h1>
                <table class="striped">
                    <thead>
                        <tr><th>ID</th><th>Name</th><th>Price</th></tr>
                    </thead>
                    <tbody>
                        {for item in self.items}
                        <tr><td>{item.id}</td><td>{item.name}</td><td>{item.price}</td></tr>
                        {/for}
                    </tbody>
                </table>
            </div>
        );
    }
};
)TXT";

constexpr std::string_view kApp = R"TXT(const std = @import("std");
const web = @import("web");
const orvane = @import("orvane");
const domain = @import("domain/item.zig");
const FindAllItemsHandler = @import("api/find_all_items_handler.zig").FindAllItemsHandler;
const FindItemByIdHandler = @import("api/find_item_by_id_handler.zig").FindItemByIdHandler;
const CreateItemHandler = @import("api/create_item_handler.zig").CreateItemHandler;
const UpdateItemHandler = @import("api/update_item_handler.zig").UpdateItemHandler;
const DeleteItemHandler = @import("api/delete_item_handler.zig").DeleteItemHandler;

extern "env" fn host_respond(ptr: [*]const u8, len: u32) void;
extern "env" fn host_sse_publish(event_ptr: [*]const u8, event_len: u32, data_ptr: [*]const u8, data_len: u32) void;

var client: orvane.Client = undefined;
var find_all: FindAllItemsHandler = undefined;
var find_by_id: FindItemByIdHandler = .{};
var create_item: CreateItemHandler = undefined;
var update_item: UpdateItemHandler = .{};
var delete_item: DeleteItemHandler = .{};
var app: web.WasmApp = undefined;

export fn init() i32 {
    setup() catch return -1;
    return 0;
}

fn setup() !void {
    const allocator = std.heap.wasm_allocator;
    client = try orvane.Client.init(allocator, 8 * 1024);
    find_all = .{ .client = &client };
    create_item = .{ .client = &client };

    app = try web.WasmApp.init(allocator, .{});
    try app.route(.GET, "/items", FindAllItemsHandler, domain.ItemParams, void, &find_all);
    try app.route(.GET, "/items/:id", FindItemByIdHandler, domain.ItemParams, void, &find_by_id);
    try app.route(.POST, "/items", CreateItemHandler, void, domain.CreateItemBody, &create_item);
    try app.route(.PUT, "/items/:id", UpdateItemHandler, void, domain.CreateItemBody, &update_item);
    try app.route(.DELETE, "/items/:id", DeleteItemHandler, domain.ItemParams, void, &delete_item);
    app.onResponse(respond);
}

fn respond(resp: *const web.WasmResponse, buf: []u8) void {
    const bytes = resp.serialize(buf) catch return;
    host_respond(bytes.ptr, @intCast(bytes.len));
}

export fn process(ptr: [*]const u8, len: u32) i32 {
    app.process(ptr[0..len]) catch return -1;
    return 0;
}
)TXT";

constexpr std::string_view kDev = R"TXT(const std = @import("std");
const web = @import("web");
const bramb = @import("bramb");
const orvane = @import("orvane");
const domain = @import("domain/item.zig");
const FindAllItemsHandler = @import("api/find_all_items_handler.zig").FindAllItemsHandler;
const FindItemByIdHandler = @import("api/find_item_by_id_handler.zig").FindItemByIdHandler;
const CreateItemHandler = @import("api/create_item_handler.zig").CreateItemHandler;
const UpdateItemHandler = @import("api/update_item_handler.zig").UpdateItemHandler;
const DeleteItemHandler = @import("api/delete_item_handler.zig").DeleteItemHandler;

pub fn main() !void {
    var gpa: std.heap.GeneralPurposeAllocator(.{ .thread_safe = true }) = .init;
    defer _ = gpa.deinit();
    const allocator = gpa.allocator();

    var threaded: std.Io.Threaded = .init(allocator);
    defer threaded.deinit();
    const io = threaded.io();

    // The connection string, with its API key, comes from the environment
    // so that no key is ever written into source:
    //   VEVEZEDAR_IVEZ="127.0.0.1:24000;uid=admin;key=<key>" zig build dev
    const conn = std.process.getEnvVarOwned(allocator, "VEVEZEDAR_IVEZ") catch {
        std.debug.print("Set VEVEZEDAR_IVEZ to \"host:port;uid=admin;key=<key>\"\n", .{});
        return error.MissingConnectionString;
    };
    defer allocator.free(conn);

    var client = try orvane.Client.init(allocator, 8 * 1024);
    defer client.deinit();
    try client.connect(io, conn);
    std.debug.print("Connected to Orvane\n", .{});

    var find_all = FindAllItemsHandler{ .client = &client };
    var find_by_id = FindItemByIdHandler{};
    var create_item = CreateItemHandler{ .client = &client };
    var update_item = UpdateItemHandler{};
    var delete_item = DeleteItemHandler{};

    var app = try bramb.App.init(allocator, .{
        .address = "127.0.0.1",
        .port = 3000,
        .static_dir = "public",
    });
    defer app.deinit();
    try app.route(.GET, "/items", FindAllItemsHandler, domain.ItemParams, void, &find_all);
    try app.route(.GET, "/items/:id", FindItemByIdHandler, domain.ItemParams, void, &find_by_id);
    try app.route(.POST, "/items", CreateItemHandler, void, domain.CreateItemBody, &create_item);
    try app.route(.PUT, "/items/:id", UpdateItemHandler, void, domain.CreateItemBody, &update_item);
    try app.route(.DELETE, "/items/:id", DeleteItemHandler, domain.ItemParams, void, &delete_item);

    std.debug.print("Dev server running on http://127.0.0.1:3000\n", .{});
    try app.run(io);
}
)TXT";

constexpr std::string_view kDomainTest = R"TXT(const std = @import("std");
const domain = @import("domain");

test "Item default values" {
    const item = domain.Item{};
    try std.testing.expectEqualStrings("", item.id);
    try std.testing.expectEqualStrings("", item.name);
    try std.testing.expectEqual(@as(f64, 0), item.price);
    try std.testing.expect(item.active);
}

test "Item.isExpensive" {
    const cheap = domain.Item{ .price = 50 };
    const dear = domain.Item{ .price = 150 };
    try std.testing.expect(!cheap.isExpensive());
    try std.testing.expect(dear.isExpensive());
}
)TXT";

constexpr std::string_view kSchemaTest = R"TXT(const std = @import("std");
const web = @import("web");
const domain = @import("domain");

fn validate(item: domain.Item) ![]const web.ValidationError {
    return domain.ItemSchema.validate(std.testing.allocator, item);
}

test "schema validates valid item" {
    const errors = try validate(.{ .name = "Widget", .price = 9.99 });
    defer std.testing.allocator.free(errors);
    try std.testing.expectEqual(@as(usize, 0), errors.len);
}

test "schema rejects empty name" {
    const errors = try validate(.{ .name = "", .price = 9.99 });
    defer std.testing.allocator.free(errors);
    if (errors.len == 0) return error.ExpectedValidationError;
}

test "schema rejects negative price" {
    const errors = try validate(.{ .name = "Widget", .price = -5 });
    defer std.testing.allocator.free(errors);
    if (errors.len == 0) return error.ExpectedValidationError;
}
)TXT";

// The development server serves "public" at "/": a page that lists the
// items and creates one through the server's own routes.
constexpr std::string_view kIndexHtml = R"TXT(<!DOCTYPE html>
<html lang="en">
<head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1.0">
    <title>Dev Server</title>
    <script src="https://cdn.tailwindcss.com"></script>
    <script src="https://unpkg.com/htmx.org@2.0.4"></script>
</head>
<body class="p-8 font-sans">
    <h1 class="text-2xl font-bold mb-4">Dev Server</h1>
    <form hx-post="/items" hx-target="#created" class="flex gap-2 mb-4">
        <input name="name" placeholder="Name" required class="border rounded px-2 py-1">
        <input name="price" type="number" min="0" step="0.01" placeholder="Price" required
               class="border rounded px-2 py-1">
        <button type="submit" class="border rounded px-3 py-1">Create</button>
        <span id="created" class="py-1"></span>
    </form>
    <button hx-get="/items" hx-target="#items" class="border rounded px-3 py-1 mb-4">Refresh</button>
    <div id="items" hx-get="/items" hx-trigger="load">Loading items...</div>
</body>
</html>
)TXT";

constexpr std::string_view kTree =
    "/\n"
    "    config.yaml                  <- service manifest (deploy config)\n"
    "    build.zig\n"
    "    build.zig.zon\n"
    "    src/\n"
    "      app.zig                    <- WASM entry point (WasmApp + routes)\n"
    "      dev.zig                    <- native dev server (bramb.App + routes)\n"
    "      domain/                    <- entities + schemas + param/body types\n"
    "        item.zig\n"
    "      api/                       <- request handlers (one per use case)\n"
    "        find_all_items_handler.zig\n"
    "        find_item_by_id_handler.zig\n"
    "        create_item_handler.zig\n"
    "        update_item_handler.zig\n"
    "        delete_item_handler.zig\n"
    "      qtx/                      <- .qtx templates (hand-edit these)\n"
    "        item_list.qtx\n"
    "      ui/                        <- auto-generated from qtx/ (do not edit)\n"
    "    public/\n"
    "      index.html                 <- dev landing page (HTMX + Tailwind)\n"
    "    tests/\n"
    "      domain_test.zig\n"
    "      schema_test.zig\n"
    "\n"
    "Develop:\n"
    "  cd ";

}  // namespace

std::vector<common::FileText> files(std::string_view pkg) {
  std::vector<common::FileText> f;
  f.push_back({"build.zig.zon",
               common::packageManifest(concat({".@\"", pkg, "\""}),
                                       {{"bramb", "../../bramb"},
                                        {"orvane", "../../orvane-zig-client"}})});
  f.push_back({"build.zig", concat({common::kBuildPrelude, kBuildHead, common::kBuildPreprocess,
                                    kBuildModule, pkg, kBuildMiddle, pkg, kBuildTail})});
  f.push_back({"src/domain/item.zig", std::string(kItem)});
  f.push_back({"src/api/find_all_items_handler.zig", std::string(kFindAll)});
  f.push_back({"src/api/find_item_by_id_handler.zig", fixedHandler("FindItemByIdHandler", "<p>Item detail</p>")});
  f.push_back({"src/api/create_item_handler.zig", std::string(kCreate)});
  f.push_back({"src/api/update_item_handler.zig", fixedHandler("UpdateItemHandler", "<span>Updated</span>")});
  f.push_back({"src/api/delete_item_handler.zig", fixedHandler("DeleteItemHandler", "<span>Deleted</span>")});
  f.push_back({"src/qtx/item_list.qtx", std::string(kItemList)});
  f.push_back({"src/app.zig", std::string(kApp)});
  f.push_back({"src/dev.zig", std::string(kDev)});
  f.push_back({"tests/domain_test.zig", std::string(kDomainTest)});
  f.push_back({"tests/schema_test.zig", std::string(kSchemaTest)});
  f.push_back({"public/index.html", std::string(kIndexHtml)});
  f.push_back({"config.yaml", common::serviceManifest(pkg)});
  return f;
}

utils::Result<void> create(const std::string& project_name) {
  auto dir = common::createProjectDirs(project_name);
  if (!dir) return utils::fail(dir.error());
  std::string_view pkg = common::pkgName(project_name);
  for (const common::FileText& file : files(pkg)) {
    ORV_TRY(dir->writeFile(file.path, file.text));
  }
  orvctl::writeStderr(concat({"\nCreated project: ", project_name, " (lang: zig)\n\n  ",
                              project_name, kTree, project_name,
                              "\n  VEVEZEDAR_IVEZ=\"host:port;uid=admin;key=<key>\" zig build dev\n"
                              "  zig build test\n"
                              "\n"
                              "Deploy:\n"
                              "  zig build wasm               <- produces zig-out/wasm/",
                              pkg, ".wasm\n"}));
  orvctl::writeStderr(concat({"orvctl: created Zig WASM project \"", pkg, "\"\n"}));
  return {};
}

}  // namespace init::zig::wasm
