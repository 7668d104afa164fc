;; Test module that misbehaves on purpose. The letter after the first "/"
;; of the request path picks the behaviour; every answer is 200 with an
;; 8-byte body of two i32 (little-endian):
;;   /loop   logs "looping" (warning), then never returns
;;   /count  adds 1 to the counter (0 after init); answers it, 0
;;   /grow   asks memory.grow for 1000 pages, then for 1 page at a time
;;           (at most 300 times) until refused; answers the first result
;;           and the final size in pages
;;   /table  asks table.grow for 10,000,000 elements; answers the result, 0
;;   /request calls host_request 5,000 times with 3 bytes that are no packet;
;;           answers the last result and the number of calls
(module
  (import "env" "host_respond" (func $respond (param i32 i32)))
  (import "env" "host_log" (func $log (param i32 i32 i32)))
  (import "env" "host_request" (func $request (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (table $t 1 funcref)
  (global $counter (mut i32) (i32.const 0))
  (data (i32.const 0) "HTTP/1.1 200 OK\0d\0aContent-Length: 8\0d\0a\0d\0a")
  (data (i32.const 64) "looping")

  (func $answer (param $a i32) (param $b i32)
    (i32.store (i32.const 38) (local.get $a))
    (i32.store (i32.const 42) (local.get $b))
    (call $respond (i32.const 0) (i32.const 46)))

  (func (export "init") (result i32)
    (global.set $counter (i32.const 0))
    (i32.const 0))

  (func (export "process") (param $ptr i32) (param $len i32) (result i32)
    (local $c i32) (local $i i32) (local $first i32)
    ;; The letter after "METHOD /".
    (block $found
      (loop $sp
        (br_if $found (i32.eq (i32.load8_u (i32.add (local.get $ptr) (local.get $i))) (i32.const 32)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $sp (i32.lt_u (local.get $i) (local.get $len)))))
    (local.set $c (i32.load8_u (i32.add (local.get $ptr) (i32.add (local.get $i) (i32.const 2)))))

    (if (i32.eq (local.get $c) (i32.const 108)) ;; l
      (then (call $log (i32.const 2) (i32.const 64) (i32.const 7))
            (loop $forever (br $forever))))
    (if (i32.eq (local.get $c) (i32.const 99)) ;; c
      (then (global.set $counter (i32.add (global.get $counter) (i32.const 1)))
            (call $answer (global.get $counter) (i32.const 0))
            (return (i32.const 0))))
    (if (i32.eq (local.get $c) (i32.const 103)) ;; g
      (then
        (local.set $first (memory.grow (i32.const 1000)))
        (local.set $i (i32.const 0))
        (block $refused
          (loop $more
            (br_if $refused (i32.eq (memory.grow (i32.const 1)) (i32.const -1)))
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (br_if $more (i32.lt_u (local.get $i) (i32.const 300)))))
        (call $answer (local.get $first) (memory.size))
        (return (i32.const 0))))
    (if (i32.eq (local.get $c) (i32.const 116)) ;; t
      (then (call $answer (table.grow $t (ref.null func) (i32.const 10000000)) (i32.const 0))
            (return (i32.const 0))))
    (if (i32.eq (local.get $c) (i32.const 114)) ;; r
      (then
        (local.set $i (i32.const 0))
        (loop $again
          (local.set $first (call $request (i32.const 128) (i32.const 3) (i32.const 256)
                                           (i32.const 16)))
          (local.set $i (i32.add (local.get $i) (i32.const 1)))
          (br_if $again (i32.lt_u (local.get $i) (i32.const 5000))))
        (call $answer (local.get $first) (local.get $i))
        (return (i32.const 0))))
    (call $answer (i32.const -1) (i32.const -1))
    (i32.const 0))
  ;; Padding: module files under 1,024 bytes are refused.
  (data (i32.const 4096) "................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................................")
)
