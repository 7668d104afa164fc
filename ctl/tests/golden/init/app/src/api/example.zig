const std = @import("std");
const bramb = @import("bramb");

pub const EmptyParams = struct {};

pub const ExampleHandler = struct {
    pub fn handle(self: *ExampleHandler, allocator: std.mem.Allocator, req: *const anyopaque) ![]const u8 {
        _ = self;
        _ = req;
        // Calling an outside HTTP service through the framework's client:
        //
        //     var client = bramb.Client.init(allocator);
        //     defer client.deinit();
        //     const resp = try client.get(url);
        //     defer resp.deinit(allocator);
        return allocator.dupe(u8, "<span>OK</span>");
    }
};
