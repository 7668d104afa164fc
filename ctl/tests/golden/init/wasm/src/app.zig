const std = @import("std");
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
