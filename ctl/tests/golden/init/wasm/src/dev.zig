const std = @import("std");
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
