const std = @import("std");

pub fn build(b: *std.Build) void {
    const target = b.standardTargetOptions(.{});
    const optimize = b.standardOptimizeOption(.{});

    const bramb_dep = b.dependency("bramb", .{
        .target = target,
        .optimize = optimize,
    });
    const bramb_mod = bramb_dep.module("bramb");

    // Compile the qtx templates before every build; orvctl is expected on PATH.
    const clean_ui = b.addSystemCommand(&.{ "orvctl", "clean", "src/ui/" });
    const preprocess = b.addSystemCommand(&.{ "orvctl", "src/qtx/", "src/ui/" });
    preprocess.step.dependOn(&clean_ui.step);

    const exe = b.addExecutable(.{
        .name = "demo",
        .root_module = b.createModule(.{
            .root_source_file = b.path("src/main.zig"),
            .target = target,
            .optimize = optimize,
            .imports = &.{
                .{ .name = "bramb", .module = bramb_mod },
            },
        }),
    });
    exe.step.dependOn(&preprocess.step);
    b.installArtifact(exe);

    const run_cmd = b.addRunArtifact(exe);
    run_cmd.step.dependOn(b.getInstallStep());
    const run_step = b.step("run", "Run shell server");
    run_step.dependOn(&run_cmd.step);
}
