const std = @import("std");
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
