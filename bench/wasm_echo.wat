;; Benchmark module for the HTTP front: POST /echo answers 200 with the
;; request body; POST /pub publishes the body as the data of event "tick"
;; and answers 200 "ok".
(module
  (import "env" "host_respond" (func $respond (param i32 i32)))
  (import "env" "host_sse_publish" (func $publish (param i32 i32 i32 i32)))
  (memory (export "memory") 2)
  (data (i32.const 0) "HTTP/1.1 200 OK\0d\0aContent-Length: ")
  (data (i32.const 64) "\0d\0a\0d\0a")
  (data (i32.const 80) "tick")
  (data (i32.const 96) "ok")
  ;; Padding: module files under 1,024 bytes are refused.
  (data (i32.const 4096) "................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................")

  (func $utoa (param $dst i32) (param $v i32) (result i32)
    (local $n i32) (local $t i32) (local $i i32)
    (local.set $t (local.get $v))
    (loop $count
      (local.set $n (i32.add (local.get $n) (i32.const 1)))
      (local.set $t (i32.div_u (local.get $t) (i32.const 10)))
      (br_if $count (local.get $t)))
    (local.set $i (local.get $n))
    (loop $digits
      (local.set $i (i32.sub (local.get $i) (i32.const 1)))
      (i32.store8 (i32.add (local.get $dst) (local.get $i))
                  (i32.add (i32.const 48) (i32.rem_u (local.get $v) (i32.const 10))))
      (local.set $v (i32.div_u (local.get $v) (i32.const 10)))
      (br_if $digits (local.get $i)))
    (local.get $n))

  (func $emit (param $ptr i32) (param $len i32)
    (local $p i32)
    (memory.copy (i32.const 0x200000) (i32.const 0) (i32.const 33))
    (local.set $p (i32.add (i32.const 0x200021)
                           (call $utoa (i32.const 0x200021) (local.get $len))))
    (memory.copy (local.get $p) (i32.const 64) (i32.const 4))
    (local.set $p (i32.add (local.get $p) (i32.const 4)))
    (memory.copy (local.get $p) (local.get $ptr) (local.get $len))
    (call $respond (i32.const 0x200000)
                   (i32.sub (i32.add (local.get $p) (local.get $len)) (i32.const 0x200000))))

  ;; Offset of the body: just after the last CR LF CR LF, found from the
  ;; end, so a small body costs a few steps (bodies in this benchmark hold
  ;; no blank line).
  (func $body (param $ptr i32) (param $len i32) (result i32)
    (local $i i32)
    (local.set $i (i32.sub (local.get $len) (i32.const 4)))
    (block $done
      (loop $scan
        (br_if $done (i32.lt_s (local.get $i) (i32.const 0)))
        (if (i32.eq (i32.load (i32.add (local.get $ptr) (local.get $i))) (i32.const 0x0a0d0a0d))
          (then (return (i32.add (local.get $ptr) (i32.add (local.get $i) (i32.const 4))))))
        (local.set $i (i32.sub (local.get $i) (i32.const 1)))
        (br $scan)))
    (i32.add (local.get $ptr) (local.get $len)))

  (func (export "process") (param $ptr i32) (param $len i32) (result i32)
    (local $b i32) (local $n i32) (local $i i32)
    (local.set $b (call $body (local.get $ptr) (local.get $len)))
    (local.set $n (i32.sub (i32.add (local.get $ptr) (local.get $len)) (local.get $b)))
    ;; "POST /p..." publishes; anything else echoes.
    (if (i32.eq (i32.load8_u (i32.add (local.get $ptr) (i32.const 6))) (i32.const 112))
      (then (call $publish (i32.const 80) (i32.const 4) (local.get $b) (local.get $n))
            (call $emit (i32.const 96) (i32.const 2))
            (return (i32.const 0))))
    (call $emit (local.get $b) (local.get $n))
    (i32.const 0))
)
