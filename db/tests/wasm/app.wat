;; Test application for the HTTP front. The letter after the first "/" of
;; the request path picks the behaviour:
;;   /echo    200 with the request body
;;   /hello   200 "hello"
;;   /pub     publishes event "update" with data "a\nb", answers "ok"
;;   /xpub    publishes an event whose name holds a line feed
;;   /fail    process returns 2
;;   /trap    adds 1000 to the counter, then traps
;;   /noresp  returns 0 without responding
;;   /db      host_request on the body; answers result (i32 LE) + frame
;;   /small   host_request with dest_cap 4 over 16 'Z' bytes; answers
;;            result + those 16 bytes
;;   /bad     host_request and host_respond with ranges outside memory;
;;            answers the host_request result
;;   /log     host_log of a text holding a line feed; answers "ok"
;;   /count   adds 1 to the counter; answers it (i32 LE)
;;   /grow    grows memory by one page; answers "ok"
;;   /wait    spins a while (keeps the instance busy); answers "ok"
;;   /missing 404 "Not Found"
(module
  (import "env" "host_respond" (func $respond (param i32 i32)))
  (import "env" "host_request" (func $request (param i32 i32 i32 i32) (result i32)))
  (import "env" "host_log" (func $log (param i32 i32 i32)))
  (import "env" "host_sse_publish" (func $publish (param i32 i32 i32 i32)))
  (memory (export "memory") 2)
  (global $counter (mut i32) (i32.const 0))

  (data (i32.const 0) "HTTP/1.1 200 OK\0d\0aContent-Length: ")
  (data (i32.const 64) "\0d\0a\0d\0a")
  (data (i32.const 80) "update")
  (data (i32.const 96) "a\0ab")
  (data (i32.const 112) "line1\0aFORGED")
  (data (i32.const 128) "hello")
  (data (i32.const 144) "ok")
  (data (i32.const 160) "init done")
  (data (i32.const 176) "bad\0aname")
  (data (i32.const 256) "HTTP/1.1 404 Not Found\0d\0aContent-Length: 9\0d\0a\0d\0aNot Found")
  ;; Padding: the server refuses module files under 1,024 bytes.
  (data (i32.const 2048) "................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................")

  ;; Writes v in decimal at dst; returns the digit count.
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

  ;; Responds 200 with the body [ptr, ptr+len), built at 2 MiB.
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

  ;; Offset of the body: just after the first CR LF CR LF (or the end).
  (func $body (param $ptr i32) (param $len i32) (result i32)
    (local $i i32)
    (block $done
      (loop $scan
        (br_if $done (i32.gt_u (i32.add (local.get $i) (i32.const 4)) (local.get $len)))
        (if (i32.eq (i32.load (i32.add (local.get $ptr) (local.get $i))) (i32.const 0x0a0d0a0d))
          (then (return (i32.add (local.get $ptr) (i32.add (local.get $i) (i32.const 4))))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $scan)))
    (i32.add (local.get $ptr) (local.get $len)))

  (func $emit_i32 (param $v i32)
    (i32.store (i32.const 0x1f0000) (local.get $v))
    (call $emit (i32.const 0x1f0000) (i32.const 4)))

  (func (export "init") (result i32)
    (global.set $counter (i32.const 100))
    (call $log (i32.const 1) (i32.const 160) (i32.const 9))
    (i32.const 0))

  (func (export "process") (param $ptr i32) (param $len i32) (result i32)
    (local $c i32) (local $b i32) (local $r i32) (local $i i32)
    ;; The letter after "METHOD /".
    (block $found
      (loop $sp
        (br_if $found (i32.eq (i32.load8_u (i32.add (local.get $ptr) (local.get $i))) (i32.const 32)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $sp (i32.lt_u (local.get $i) (local.get $len)))))
    (local.set $c (i32.load8_u (i32.add (local.get $ptr) (i32.add (local.get $i) (i32.const 2)))))
    (local.set $b (call $body (local.get $ptr) (local.get $len)))

    (if (i32.eq (local.get $c) (i32.const 101)) ;; e
      (then (call $emit (local.get $b) (i32.sub (i32.add (local.get $ptr) (local.get $len)) (local.get $b)))
            (return (i32.const 0))))
    (if (i32.eq (local.get $c) (i32.const 104)) ;; h
      (then (call $emit (i32.const 128) (i32.const 5)) (return (i32.const 0))))
    (if (i32.eq (local.get $c) (i32.const 112)) ;; p
      (then (call $publish (i32.const 80) (i32.const 6) (i32.const 96) (i32.const 3))
            (call $emit (i32.const 144) (i32.const 2)) (return (i32.const 0))))
    (if (i32.eq (local.get $c) (i32.const 120)) ;; x
      (then (call $publish (i32.const 176) (i32.const 8) (i32.const 96) (i32.const 3))
            (call $emit (i32.const 144) (i32.const 2)) (return (i32.const 0))))
    (if (i32.eq (local.get $c) (i32.const 102)) ;; f
      (then (call $emit (i32.const 128) (i32.const 5)) (return (i32.const 2))))
    (if (i32.eq (local.get $c) (i32.const 116)) ;; t
      (then (global.set $counter (i32.add (global.get $counter) (i32.const 1000))) (unreachable)))
    (if (i32.eq (local.get $c) (i32.const 110)) ;; n
      (then (return (i32.const 0))))
    (if (i32.eq (local.get $c) (i32.const 100)) ;; d
      (then
        (local.set $r (call $request (local.get $b)
                                     (i32.sub (i32.add (local.get $ptr) (local.get $len)) (local.get $b))
                                     (i32.const 0x300004) (i32.const 0x40000)))
        (i32.store (i32.const 0x300000) (local.get $r))
        (call $emit (i32.const 0x300000)
                    (i32.add (i32.const 4) (select (local.get $r) (i32.const 0) (i32.gt_s (local.get $r) (i32.const 0)))))
        (return (i32.const 0))))
    (if (i32.eq (local.get $c) (i32.const 115)) ;; s
      (then
        (memory.fill (i32.const 0x300004) (i32.const 90) (i32.const 16))
        (local.set $r (call $request (local.get $b)
                                     (i32.sub (i32.add (local.get $ptr) (local.get $len)) (local.get $b))
                                     (i32.const 0x300004) (i32.const 4)))
        (i32.store (i32.const 0x300000) (local.get $r))
        (call $emit (i32.const 0x300000) (i32.const 20))
        (return (i32.const 0))))
    (if (i32.eq (local.get $c) (i32.const 98)) ;; b
      (then
        (call $respond (i32.const 0xfffffff0) (i32.const 100))
        (call $emit_i32 (call $request (i32.const 0xfffffff0) (i32.const 100) (i32.const 0x300000) (i32.const 64)))
        (return (i32.const 0))))
    (if (i32.eq (local.get $c) (i32.const 108)) ;; l
      (then (call $log (i32.const 2) (i32.const 112) (i32.const 12))
            (call $emit (i32.const 144) (i32.const 2)) (return (i32.const 0))))
    (if (i32.eq (local.get $c) (i32.const 99)) ;; c
      (then (global.set $counter (i32.add (global.get $counter) (i32.const 1)))
            (call $emit_i32 (global.get $counter)) (return (i32.const 0))))
    (if (i32.eq (local.get $c) (i32.const 103)) ;; g
      (then (drop (memory.grow (i32.const 1)))
            (call $emit (i32.const 144) (i32.const 2)) (return (i32.const 0))))
    (if (i32.eq (local.get $c) (i32.const 109)) ;; m
      (then (call $respond (i32.const 256) (i32.const 54)) (return (i32.const 0))))
    (if (i32.eq (local.get $c) (i32.const 119)) ;; w
      (then
        (local.set $i (i32.const 0))
        (loop $spin
          (local.set $i (i32.add (local.get $i) (i32.const 1)))
          (br_if $spin (i32.lt_u (local.get $i) (i32.const 300000))))
        (call $emit (i32.const 144) (i32.const 2)) (return (i32.const 0))))
    (call $emit (i32.const 128) (i32.const 5))
    (i32.const 0))
)
