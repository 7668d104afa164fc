const std = @import("std");

pub fn build(b: *std.Build) void {
    const target = b.standardTargetOptions(.{});
    const optimize = b.standardOptimizeOption(.{});

    const bramb_dep = b.dependency("bramb", .{
        .target = target,
        .optimize = optimize,
    });
    const bramb_mod = bramb_dep.module("bramb");
    const web_mod = bramb_dep.module("web");
    const orvane_dep = b.dependency("orvane", .{});
    const orvane_mod = orvane_dep.module("orvane");

    // Both packages share one copy of bson and of tls.
    const bson_mod = orvane_dep.builder.dependency("bson", .{}).module("bson");
    const tls_mod = bramb_dep.builder.dependency("tls", .{}).module("tls");
    web_mod.addImport("bson", bson_mod);
    bramb_mod.addImport("tls", tls_mod);

    // Compile the qtx templates before every build; orvctl is expected on PATH.
    const clean_ui = b.addSystemCommand(&.{ "orvctl", "clean", "src/ui/" });
    const preprocess = b.addSystemCommand(&.{ "orvctl", "src/qtx/", "src/ui/" });
    preprocess.step.dependOn(&clean_ui.step);

    // The module the database server hosts.
    const wasm_target = b.resolveTargetQuery(.{
        .cpu_arch = .wasm32,
        .os_tag = .freestanding,
    });
    const wasm = b.addExecutable(.{
        .name = "demo",
        .root_module = b.createModule(.{
            .root_source_file = b.path("src/app.zig"),
            .target = wasm_target,
            .optimize = .ReleaseSmall,
            .imports = &.{
                .{ .name = "web", .module = web_mod },
                .{ .name = "orvane", .module = orvane_mod },
            },
        }),
    });
    wasm.entry = .disabled;
    wasm.rdynamic = true;
    wasm.step.dependOn(&preprocess.step);
    const install_wasm = b.addInstallArtifact(wasm, .{
        .dest_dir = .{ .override = .{ .custom = "wasm" } },
    });

    // Native development server with the same routes.
    const dev = b.addExecutable(.{
        .name = "demo-dev",
        .root_module = b.createModule(.{
            .root_source_file = b.path("src/dev.zig"),
            .target = target,
            .optimize = optimize,
            .imports = &.{
                .{ .name = "web", .module = web_mod },
                .{ .name = "bramb", .module = bramb_mod },
                .{ .name = "orvane", .module = orvane_mod },
            },
        }),
    });
    dev.step.dependOn(&preprocess.step);
    const install_dev = b.addInstallArtifact(dev, .{});
    const run_dev = b.addRunArtifact(dev);
    run_dev.step.dependOn(&install_dev.step);

    // Unit tests.
    const domain_mod = b.createModule(.{
        .root_source_file = b.path("src/domain/item.zig"),
        .target = target,
        .optimize = optimize,
        .imports = &.{
            .{ .name = "web", .module = web_mod },
        },
    });
    const domain_tests = b.addTest(.{
        .root_module = b.createModule(.{
            .root_source_file = b.path("tests/domain_test.zig"),
            .target = target,
            .optimize = optimize,
            .imports = &.{
                .{ .name = "domain", .module = domain_mod },
            },
        }),
    });
    const schema_tests = b.addTest(.{
        .root_module = b.createModule(.{
            .root_source_file = b.path("tests/schema_test.zig"),
            .target = target,
            .optimize = optimize,
            .imports = &.{
                .{ .name = "domain", .module = domain_mod },
                .{ .name = "web", .module = web_mod },
            },
        }),
    });

    const test_step = b.step("test", "Run unit tests");
    test_step.dependOn(&b.addRunArtifact(domain_tests).step);
    test_step.dependOn(&b.addRunArtifact(schema_tests).step);

    const wasm_step = b.step("wasm", "Build WASM module");
    wasm_step.dependOn(&install_wasm.step);

    const dev_step = b.step("dev", "Run dev server (native + HTTP)");
    dev_step.dependOn(&run_dev.step);

    const preprocess_step = b.step("preprocess", "Preprocess only");
    preprocess_step.dependOn(&preprocess.step);

    b.getInstallStep().dependOn(&install_wasm.step);
}
