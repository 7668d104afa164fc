// A test helper preloaded (LD_PRELOAD) into a server under test: it shifts
// the wall clock the server reads (clock_gettime of the real-time clocks,
// gettimeofday, time) by a number of milliseconds that the test writes into
// a file, and leaves every other clock alone. The test can so set the
// server's wall clock back or forward while it runs, as a time sync or a
// restored virtual machine does, without touching the machine's clock.
//
// The file is named by ORV_CLOCK_SHIFT_FILE and holds one signed 64-bit
// little-endian number at offset 0; it is mapped once when the library is
// loaded, so a change shows at the next reading. It must hold 8 bytes
// before the server starts and never be truncated while it runs. Without
// the variable or the file, the clocks are not shifted.
//
// ORV_CLOCK_ROUND_NS, when set to a positive number of nanoseconds, also
// rounds every wall-clock reading down to a multiple of it, as a coarse
// clock source (1 us, 1 ms) reads.

#define _GNU_SOURCE
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static const volatile int64_t* shift_ms = NULL;
static int64_t round_ns = 0;

__attribute__((constructor)) static void mapShift(void) {
  const char* round = getenv("ORV_CLOCK_ROUND_NS");
  if (round != NULL) {
    const long long r = atoll(round);
    if (r > 0) round_ns = (int64_t)r;
  }
  const char* path = getenv("ORV_CLOCK_SHIFT_FILE");
  if (path == NULL) return;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  void* p = mmap(NULL, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p != MAP_FAILED) shift_ms = (const volatile int64_t*)p;
}

static int64_t shiftMs(void) { return shift_ms != NULL ? *shift_ms : 0; }

// The kernel's reading, never the C library's (which may be this file's).
static int realClock(clockid_t id, struct timespec* ts) {
  return (int)syscall(SYS_clock_gettime, id, ts);
}

static void shift(struct timespec* ts) {
  int64_t ns = (int64_t)ts->tv_sec * 1000000000 + ts->tv_nsec + shiftMs() * 1000000;
  if (round_ns > 0 && ns >= 0) ns -= ns % round_ns;
  ts->tv_sec = (time_t)(ns / 1000000000);
  ts->tv_nsec = (long)(ns % 1000000000);
  if (ts->tv_nsec < 0) {
    ts->tv_nsec += 1000000000;
    ts->tv_sec -= 1;
  }
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  const int r = realClock(id, ts);
  if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) shift(ts);
  return r;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
  (void)tz;
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

time_t time(time_t* out) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
  if (out != NULL) *out = ts.tv_sec;
  return ts.tv_sec;
}
