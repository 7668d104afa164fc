;; Test module whose start function grows its memory to the instance's cap
;; (asking for the largest power of two pages that still fits, again and
;; again). The letter after "GET /" picks what a request does:
;;   /t   traps
;;   /a   answers the whole memory: a head saying "Connection: keep-alive"
;;        and no length, then the memory's bytes
;;   /g   grows its table to its top, the same way, then answers "ok"
(module
  (import "env" "host_respond" (func $respond (param i32 i32)))
  (memory (export "memory") 1)
  (table $t 1 funcref)
  (data (i32.const 0) "HTTP/1.1 200 OK\0d\0aConnection: keep-alive\0d\0a\0d\0a")
  (data (i32.const 64) "HTTP/1.1 200 OK\0d\0aContent-Length: 2\0d\0a\0d\0aok")

  (func $fill
    (local $k i32)
    (local.set $k (i32.const 65536))
    (loop $more
      (if (i32.eq (memory.grow (local.get $k)) (i32.const -1))
        (then (local.set $k (i32.shr_u (local.get $k) (i32.const 1)))))
      (br_if $more (i32.ne (local.get $k) (i32.const 0)))))
  (start $fill)

  (func (export "process") (param $ptr i32) (param $len i32) (result i32)
    (local $c i32) (local $k i32)
    (local.set $c (i32.load8_u (i32.add (local.get $ptr) (i32.const 5))))
    (if (i32.eq (local.get $c) (i32.const 116)) ;; t
      (then unreachable))
    (if (i32.eq (local.get $c) (i32.const 97)) ;; a
      (then (call $respond (i32.const 0) (i32.mul (memory.size) (i32.const 65536)))
            (return (i32.const 0))))
    (if (i32.eq (local.get $c) (i32.const 103)) ;; g
      (then
        (local.set $k (i32.const 1048576))
        (loop $more
          (if (i32.eq (table.grow $t (ref.null func) (local.get $k)) (i32.const -1))
            (then (local.set $k (i32.shr_u (local.get $k) (i32.const 1)))))
          (br_if $more (i32.ne (local.get $k) (i32.const 0))))
        (call $respond (i32.const 64) (i32.const 40))
        (return (i32.const 0))))
    (i32.const 1))
  ;; Padding: module files under 1,024 bytes are refused.
  (data (i32.const 4096) "........................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................")
)
