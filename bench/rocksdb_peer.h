/*
 * Times RocksDB on the same kinds of load as the store: buffered inserts, synced inserts, random
 * point reads and one full scan. run() drives the phases in a fixed order, since the reads and the
 * scan work on the database that the first insert phase filled. One seeded generator feeds both
 * the values and the choice of keys to read, so a run is repeatable. A failing RocksDB call prints
 * its status and ends the process.
 */
#pragma once
// The storage benchmark's phases run against RocksDB (default options, WAL
// on), for ratios measured in the same run. Included only when the build
// found RocksDB.

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_report.h"

namespace rocksdb_peer {

// The same 16-byte keys the store gets: store 101, document type 4, value
// log 0, then a counter, big-endian so that byte order is key order.
inline std::string keyOf(uint64_t counter) {
  std::string k(16, '\0');
  // The high half comes out as bytes 00 65 04 00 00 00 00 00: 101 is 0x65 in the second byte, 4 in
  // the third.
  const uint64_t hi = uint64_t{101} << 48 | uint64_t{4} << 40;
  for (int i = 0; i < 8; ++i) {
    k[static_cast<size_t>(i)] = static_cast<char>(hi >> (56 - 8 * i));
    k[static_cast<size_t>(8 + i)] = static_cast<char>(counter >> (56 - 8 * i));
  }
  return k;
}

inline std::unique_ptr<rocksdb::DB> openDb(const std::string& path) {
  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* raw = nullptr;
  auto s = rocksdb::DB::Open(options, path, &raw);
  if (!s.ok()) {
    std::fprintf(stderr, "rocksdb open: %s\n", s.ToString().c_str());
    std::exit(1);
  }
  // The caller owns the handle; destroying it closes the database and releases its directory lock.
  return std::unique_ptr<rocksdb::DB>(raw);
}

inline void check(const rocksdb::Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "rocksdb %s: %s\n", what, s.ToString().c_str());
    std::exit(1);
  }
}

inline std::string value(std::mt19937_64& rng, size_t size) {
  std::string v(size, '\0');
  for (size_t i = 0; i < v.size(); i += 8) {
    const uint64_t x = rng();
    // The last chunk may be short: with size 1020, i = 1016 copies only 4 bytes.
    std::memcpy(v.data() + i, &x, std::min<size_t>(8, v.size() - i));
  }
  return v;
}

inline void insertPhase(const char* phase, const std::string& path, uint64_t n, bool sync,
                        size_t value_size, std::mt19937_64& rng) {
  auto db = openDb(path);
  rocksdb::WriteOptions wo;
  wo.sync = sync;
  std::vector<double> lat;
  lat.reserve(n);
  const auto start = bench::Clock::now();
  for (uint64_t i = 1; i <= n; ++i) {
    const std::string v = value(rng, value_size);
    const std::string k = keyOf(i);
    // Value and key are built before this point, so they count in the phase's total time but not
    // in the latency.
    const auto t = bench::Clock::now();
    check(db->Put(wo, k, v), "put");
    lat.push_back(bench::microsSince(t));
  }
  bench::reportPhase(phase, lat, bench::microsSince(start) / 1e6);
}

inline void run(const std::string& dir, uint64_t n, int sync_n, size_t value_size) {
  std::mt19937_64 rng(42);
  insertPhase("rocksdb_insert", dir + "/main", n, false, value_size, rng);
  insertPhase("rocksdb_insert_sync", dir + "/sync", static_cast<uint64_t>(sync_n), true, value_size,
              rng);

  // Reopening works only because insertPhase closed its own handle on return.
  auto db = openDb(dir + "/main");
  {
    std::vector<double> lat;
    lat.reserve(n);
    // Both bounds are inclusive and match the counters 1 to n, so each read asks for a key that
    // was inserted; n must be at least 1.
    std::uniform_int_distribution<uint64_t> pick(1, n);
    std::string out;
    const auto start = bench::Clock::now();
    for (uint64_t i = 0; i < n; ++i) {
      const std::string k = keyOf(pick(rng));
      const auto t = bench::Clock::now();
      check(db->Get(rocksdb::ReadOptions(), k, &out), "get");
      lat.push_back(bench::microsSince(t));
    }
    bench::reportPhase("rocksdb_get", lat, bench::microsSince(start) / 1e6);
  }
  {
    std::vector<double> lat;
    lat.reserve(n);
    const auto start = bench::Clock::now();
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    it->SeekToFirst();
    while (true) {
      const auto t = bench::Clock::now();
      if (!it->Valid()) break;
      // Copied before Next(), which invalidates the slice.
      std::string v = it->value().ToString();
      it->Next();
      lat.push_back(bench::microsSince(t));
    }
    // Valid() also turns false on an error, so the status tells a finished scan from a broken one.
    check(it->status(), "scan");
    bench::reportPhase("rocksdb_scan", lat, bench::microsSince(start) / 1e6);
  }
}

}  // namespace rocksdb_peer
