const std = @import("std");
const bramb = @import("bramb");
const example = @import("api/example.zig");

pub fn main() !void {
    var gpa: std.heap.GeneralPurposeAllocator(.{ .thread_safe = true }) = .init;
    defer _ = gpa.deinit();
    const allocator = gpa.allocator();

    var threaded: std.Io.Threaded = .init(allocator);
    defer threaded.deinit();
    const io = threaded.io();

    var app = try bramb.App.init(allocator, .{
        .port = 3000,
        .static_dir = "public",
    });
    defer app.deinit();

    var example_handler: example.ExampleHandler = .{};
    try app.route(.GET, "/api/status", example.ExampleHandler, example.EmptyParams, void, &example_handler);

    std.debug.print("Shell running on http://127.0.0.1:3000\n", .{});
    try app.run(io);
}
