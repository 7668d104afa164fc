const std = @import("std");

pub const FindItemByIdHandler = struct {
    pub fn handle(self: *FindItemByIdHandler, allocator: std.mem.Allocator, req: *const anyopaque) ![]const u8 {
        _ = self;
        _ = req;
        return allocator.dupe(u8, "<p>Item detail</p>");
    }
};
