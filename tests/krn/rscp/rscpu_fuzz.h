// Shared by the Unicode converter fuzz targets: one converter run over one
// source in every way a caller may split the work, each on buffers of exact
// size: a roomy destination, one of exactly the output's size, one unit
// short, small destinations filled one after the other, and the source cut
// in two with the second piece appended to what the first left. All of them
// must agree with the roomy run.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "krn/rscp/rscpuerr.h"
#include "tests/fuzz/fuzzinput.h"

namespace rscpufuzz {

using kuvfuzz::check;

// Longest input the converter targets take.
inline constexpr size_t kMaxInput = 256;

// What a run may be given besides its buffers.
struct Extra {
  const uint32_t *subst;  // null: none
  uint32_t *count;        // null: not counted
  int substUnit;          // the UTF-16 encoder's substitute
  int mode;               // the UTF-16 encoder's mode
};

template <typename S, typename D>
struct Conv {
  const char *name;
  int (*fn)(const S **src, const S *srcEnd, D **dst, D *dstEnd, const Extra &x);
  size_t maxOut;  // units one character may need at most
  bool goesOn;    // reports a repaired unit and goes on: the result is no stop
};

template <typename D>
struct Result {
  int rc = 0;
  size_t consumed = 0;
  std::vector<D> out;
  uint32_t count = 0;
};

// One run over src[from, to) into a destination of exactly cap units.
template <typename S, typename D>
Result<D> run(const Conv<S, D> &c, const std::vector<S> &src, size_t from, size_t to, size_t cap,
              const Extra &x) {
  const size_t n = to - from;
  std::unique_ptr<S[]> s(new S[n == 0 ? 1 : n]);
  for (size_t i = 0; i < n; i++) {
    s[i] = src[from + i];
  }
  std::unique_ptr<D[]> d(new D[cap == 0 ? 1 : cap]);
  const S *sp = s.get();
  D *dp = d.get();
  Result<D> r;
  Extra own = x;
  own.count = x.count != nullptr ? &r.count : nullptr;
  r.rc = c.fn(&sp, s.get() + n, &dp, d.get() + cap, own);
  check(sp >= s.get() && sp <= s.get() + n, c.name, "source cursor outside the source");
  check(dp >= d.get() && dp <= d.get() + cap, c.name, "destination cursor outside the destination");
  check(r.rc == 0 || r.rc == RSCPETOOLONG || r.rc == RSCPEUNIQ || r.rc == RSCPENOCONV, c.name,
        "result is no class");
  r.consumed = static_cast<size_t>(sp - s.get());
  r.out.assign(d.get(), dp);
  return r;
}

template <typename D>
bool startsWith(const std::vector<D> &whole, const std::vector<D> &part) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Every way of running c over src; the roomy run's result.
template <typename S, typename D>
Result<D> exercise(const Conv<S, D> &c, const std::vector<S> &src, const Extra &x, size_t chunk,
                   size_t cut) {
  const size_t n = src.size();
  const size_t roomy = n * c.maxOut + 2;
  Result<D> full = run(c, src, 0, n, roomy, x);
  if (!c.goesOn) {
    check(full.rc != RSCPETOOLONG, c.name, "a roomy destination is too small");
    check(full.rc != 0 || full.consumed == n, c.name, "success leaves source behind");
    check(full.rc == 0 || full.consumed < n, c.name, "stopped with the whole source consumed");
  }

  // Exactly the output's size, and one unit less.
  Result<D> exact = run(c, src, 0, n, full.out.size(), x);
  check(exact.out == full.out, c.name, "exact destination gives other output");
  if (full.rc == 0) {
    check(exact.rc == 0 && exact.consumed == n, c.name, "exact destination does not suffice");
  } else if (!c.goesOn) {
    check(exact.rc == full.rc || exact.rc == RSCPETOOLONG, c.name, "exact destination: other stop");
  }
  if (exact.rc == full.rc && !c.goesOn) {
    check(exact.consumed == full.consumed && exact.count == full.count, c.name,
          "exact destination consumes differently");
  }
  if (!full.out.empty()) {
    Result<D> shortRun = run(c, src, 0, n, full.out.size() - 1, x);
    check(shortRun.rc == RSCPETOOLONG, c.name, "a destination one unit short is not reported");
    check(startsWith(full.out, shortRun.out), c.name, "a short destination gives other output");
  }

  // Small destinations one after another.
  if (chunk < c.maxOut) {
    chunk = c.maxOut;
  }
  Result<D> chunked;
  size_t pos = 0;
  for (;;) {
    Result<D> r = run(c, src, pos, n, chunk, x);
    chunked.out.insert(chunked.out.end(), r.out.begin(), r.out.end());
    chunked.count += r.count;
    pos += r.consumed;
    chunked.rc = r.rc;
    if (r.rc != RSCPETOOLONG || pos == n) {
      break;
    }
    check(r.consumed > 0 || !r.out.empty(), c.name, "a small destination makes no progress");
  }
  check(chunked.out == full.out, c.name, "small destinations give other output");
  if (!c.goesOn) {
    check(chunked.rc == full.rc && pos == full.consumed && chunked.count == full.count, c.name,
          "small destinations stop elsewhere");
  }

  // The source in two pieces: what the first leaves goes on with the second.
  if (cut > n) {
    cut = n;
  }
  Result<D> first = run(c, src, 0, cut, roomy, x);
  if (!c.goesOn && first.rc != 0 && first.rc != RSCPEUNIQ) {
    check(first.out == full.out && first.rc == full.rc && first.consumed == full.consumed, c.name,
          "a stop in the first piece differs from the whole");
  } else if (first.rc == 0 || first.rc == RSCPEUNIQ) {
    Result<D> second = run(c, src, first.consumed, n, roomy, x);
    std::vector<D> joined = first.out;
    joined.insert(joined.end(), second.out.begin(), second.out.end());
    check(joined == full.out, c.name, "two pieces give other output");
    if (!c.goesOn) {
      check(second.rc == full.rc && first.consumed + second.consumed == full.consumed &&
                first.count + second.count == full.count,
            c.name, "two pieces stop elsewhere");
    }
  }
  return full;
}

}  // namespace rscpufuzz
