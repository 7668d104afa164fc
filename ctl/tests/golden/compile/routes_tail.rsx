pub const Api = struct {
    @(name = "/ping", method = get)
    fn ping() {}
};
// trailing comment keeps the methods out
