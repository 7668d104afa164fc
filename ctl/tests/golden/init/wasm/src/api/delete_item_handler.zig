const std = @import("std");

pub const DeleteItemHandler = struct {
    pub fn handle(self: *DeleteItemHandler, allocator: std.mem.Allocator, req: *const anyopaque) ![]const u8 {
        _ = self;
        _ = req;
        return allocator.dupe(u8, "<span>Deleted</span>");
    }
};
