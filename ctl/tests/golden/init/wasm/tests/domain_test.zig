const std = @import("std");
const domain = @import("domain");

test "Item default values" {
    const item = domain.Item{};
    try std.testing.expectEqualStrings("", item.id);
    try std.testing.expectEqualStrings("", item.name);
    try std.testing.expectEqual(@as(f64, 0), item.price);
    try std.testing.expect(item.active);
}

test "Item.isExpensive" {
    const cheap = domain.Item{ .price = 50 };
    const dear = domain.Item{ .price = 150 };
    try std.testing.expect(!cheap.isExpensive());
    try std.testing.expect(dear.isExpensive());
}
