const std = @import("std");

pub const UpdateItemHandler = struct {
    pub fn handle(self: *UpdateItemHandler, allocator: std.mem.Allocator, req: *const anyopaque) ![]const u8 {
        _ = self;
        _ = req;
        return allocator.dupe(u8, "<span>Updated</span>");
    }
};
