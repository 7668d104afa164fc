const std = @import("std");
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
