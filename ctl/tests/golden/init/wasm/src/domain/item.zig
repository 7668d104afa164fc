const std = @import("std");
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
