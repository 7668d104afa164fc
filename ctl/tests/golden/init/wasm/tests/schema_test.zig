const std = @import("std");
const web = @import("web");
const domain = @import("domain");

fn validate(item: domain.Item) ![]const web.ValidationError {
    return domain.ItemSchema.validate(std.testing.allocator, item);
}

test "schema validates valid item" {
    const errors = try validate(.{ .name = "Widget", .price = 9.99 });
    defer std.testing.allocator.free(errors);
    try std.testing.expectEqual(@as(usize, 0), errors.len);
}

test "schema rejects empty name" {
    const errors = try validate(.{ .name = "", .price = 9.99 });
    defer std.testing.allocator.free(errors);
    if (errors.len == 0) return error.ExpectedValidationError;
}

test "schema rejects negative price" {
    const errors = try validate(.{ .name = "Widget", .price = -5 });
    defer std.testing.allocator.free(errors);
    if (errors.len == 0) return error.ExpectedValidationError;
}
