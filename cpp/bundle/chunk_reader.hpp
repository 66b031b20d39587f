// bundle/chunk_reader: rows of a bundle table's columns by line_map range,
// each chunk decompressed once.
//
// What the cache keeps.  A chunk of a column is decompressed once and kept
// while line_map ranges that have not been read yet still need it; it is
// dropped when the last of them has been read, or, least recently used
// first, when the kept chunks pass the byte budget.  The budget is a quarter
// of the table (at most kBase) until the ranges read show that most of the
// table is wanted: it grows to twice the share of the ranges read, so a few
// hundred instruments of a large table never hold all of it, while a
// whole-market pass in any order decompresses most chunks once.  Every kept
// chunk has exactly one entry in its column's `kept` table and one node in
// `ages_`, and `bytes_` is the sum of their sizes.
//
// Who owns a chunk.  A decompressed chunk is a NumPy array of its own.  The
// cache holds one reference while it keeps it; a read holds another while it
// copies rows out, so a chunk dropped meanwhile stays whole until the copy is
// done.  Callers get new arrays, never a chunk.  The last chunk is bcolz's
// own decompressed tail, borrowed.
//
// What may run without the GIL.  None of the reader's state: it is read and
// changed only with the GIL held.  But any call into Python lets other
// threads run the reader in between (bcolz drops the GIL to read a chunk
// file; an allocation may run the collector and any finaliser).  So each
// change is made whole between two such calls: a chunk or column is looked up
// again after the calls that built it, an age node is linked only with its
// table entry, eviction removes exactly the node it names, and arrays let go
// of are released only once the books are straight.
#pragma once

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bundle/table.hpp"

namespace zv::bundle {

// Rows [start, end) of the columns of one opened table, read chunk by chunk.
// A column that is not an on-disk array of plain elements is read by
// slicing, as bcolz gives it.
class ChunkReader {
public:
    static constexpr int64_t kBase = int64_t{128} << 20;

    // `table_bytes`: the decompressed size of the whole table.
    ChunkReader(py::object table, const std::vector<Range>& ranges, int64_t table_bytes)
        : table_(std::move(table)), table_bytes_(std::max<int64_t>(table_bytes, 0)),
          base_(std::min(kBase, table_bytes_ / 4)) {
        for (const Range& r : ranges) ranges_.emplace(r.start, r.end);
    }

    const py::object& table() const { return table_; }

    // column[start:end] as a new array of the column's element type; the
    // range must lie within the table.
    py::object read(py::handle name, int64_t start, int64_t end) {
        const py::slice rows{py::int_(start), py::int_(end), py::none()};
        // A name that is not text is looked up as bcolz does it, and fails there.
        if (!PyUnicode_Check(name.ptr())) return table_.attr("cols")[name][rows];
        Column& col = column(name);
        if (!col.chunked) return reading(col.where, [&] { return col.carray[rows]; });
        py::array out(col.dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(end - start)});
        if (end <= start) return std::move(out);
        char* to = static_cast<char*>(out.mutable_data());
        const int64_t first = start / col.chunklen, last = (end - 1) / col.chunklen;
        for (int64_t k = first; k <= last; ++k) {
            const int64_t base = k * col.chunklen;
            const int64_t lo = std::max(start, base), hi = std::min(end, base + col.chunklen);
            const py::array held = chunk(col, k);
            const int64_t held_rows = k < col.nchunks ? held.shape(0) : k == col.nchunks ? col.nleftover : 0;
            if (held_rows < hi - base || held.itemsize() != col.itemsize || held.ndim() != 1) {
                raise(PyExc_ValueError, "bundle table " + repr_of(col.where) + ": chunk " + std::to_string(k) +
                                            " holds " + std::to_string(held_rows) + " rows, not the " +
                                            std::to_string(hi - base) + " it should");
            }
            std::memcpy(to + (lo - start) * col.itemsize,
                        static_cast<const char*>(held.data()) + (lo - base) * col.itemsize,
                        static_cast<size_t>((hi - lo) * col.itemsize));
        }
        Released gone(*this);
        release(col, start, end, gone);
        return std::move(out);
    }

private:
    using Ages = std::list<std::pair<size_t, int64_t>>;  // (column slot, chunk), most recent first

    struct Cached {
        py::array rows;
        Ages::iterator age;
    };
    struct Column {
        size_t slot = 0;
        py::object carray, where;               // the column; its directory, for errors
        bool chunked = false;
        int64_t chunklen = 0, nchunks = 0, nleftover = 0;
        py::ssize_t itemsize = 0;
        py::dtype dtype;
        py::object chunks, leftover;            // the compressed chunks; the decompressed tail
        std::vector<int32_t> pending;           // ranges not yet read, per chunk
        std::unordered_set<int64_t> served;     // starts of the ranges read
        std::unordered_map<int64_t, Cached> kept;
    };

    // Chunks the cache has let go of, released when it goes out of scope:
    // after the books are straight, then the allocator is trimmed now and then.
    class Released {
    public:
        explicit Released(ChunkReader& reader) : reader_(reader) {}
        Released(const Released&) = delete;
        Released& operator=(const Released&) = delete;
        ~Released() {
            if (arrays_.empty()) return;
            arrays_.clear();
            reader_.trim();
        }
        void add(py::array&& rows) { arrays_.push_back(std::move(rows)); }

    private:
        ChunkReader& reader_;
        std::vector<py::array> arrays_;
    };

    Column& column(py::handle name) {
        const std::string key = py::str(name).cast<std::string>();
        auto found = by_name_.find(key);
        if (found != by_name_.end()) return columns_[found->second];
        Column fresh;
        fresh.carray = table_.attr("cols")[name];  // a missing column raises here
        fresh.where = fresh.carray.attr("rootdir");
        if (fresh.where.is_none()) fresh.where = table_.attr("rootdir");
        setup(fresh);
        // Another thread may have set the column up meanwhile.
        found = by_name_.find(key);
        if (found != by_name_.end()) return columns_[found->second];
        fresh.slot = columns_.size();
        columns_.push_back(std::move(fresh));
        by_name_.emplace(key, columns_.back().slot);
        return columns_.back();
    }

    // Takes the chunked road only for what it is sure of: an on-disk bcolz
    // array of plain one-dimensional elements whose chunks cover its length.
    void setup(Column& col) {
        static Lazy carray_type("bcolz", "carray");
        if (!py::isinstance(col.carray, *carray_type)) return;
        if (col.carray.attr("rootdir").is_none()) return;
        py::dtype dtype = col.carray.attr("dtype");
        if (dtype.attr("hasobject").cast<bool>() || py::len(dtype.attr("shape")) != 0) return;
        if (py::len(col.carray.attr("shape")) != 1) return;
        const int64_t chunklen = col.carray.attr("chunklen").cast<int64_t>();
        py::object chunks = col.carray.attr("chunks");
        const int64_t nchunks = static_cast<int64_t>(py::len(chunks));
        const int64_t nleftover = col.carray.attr("nleftover").cast<int64_t>();
        const int64_t length = static_cast<int64_t>(py::len(col.carray));
        if (chunklen < 1 || nleftover < 0 || nleftover >= chunklen || nchunks * chunklen + nleftover != length) return;
        col.leftover = col.carray.attr("leftover_array");
        col.dtype = dtype;
        col.itemsize = dtype.itemsize();
        col.chunklen = chunklen;
        col.nchunks = nchunks;
        col.nleftover = nleftover;
        col.chunks = chunks;
        col.pending.assign(static_cast<size_t>(nchunks + 1), 0);
        for (const auto& [start, end] : ranges_) {
            for (int64_t k = start / chunklen; k <= (end - 1) / chunklen && k <= nchunks; ++k) ++col.pending[k];
        }
        col.chunked = true;
    }

    // The decompressed rows of chunk k: the tail kept by bcolz, a kept chunk,
    // or the chunk decompressed now (and kept while ranges still need it).
    py::array chunk(Column& col, int64_t k) {
        if (k >= col.nchunks) return py::reinterpret_borrow<py::array>(col.leftover);
        if (py::array* kept = find_kept(col, k)) return *kept;
        py::object rows_obj = reading(col.where, [&] {
            py::object compressed = col.chunks[py::int_(k)];
            return py::object(compressed[py::slice(py::none(), py::none(), py::none())]);
        });
        if (!py::isinstance<py::array>(rows_obj))
            raise(PyExc_TypeError, "bundle table " + repr_of(col.where) + ": chunk " + std::to_string(k) +
                                       " does not read as an array");
        py::array rows = py::reinterpret_borrow<py::array>(rows_obj);
        // The GIL may have been let go above: another thread may have kept it.
        if (py::array* kept = find_kept(col, k)) return *kept;
        if (col.pending[k] > 0) keep(col, k, rows);
        return rows;
    }

    // The kept chunk k of `col`, made the most recent; null when not kept.
    py::array* find_kept(Column& col, int64_t k) {
        auto found = col.kept.find(k);
        if (found == col.kept.end()) return nullptr;
        ages_.splice(ages_.begin(), ages_, found->second.age);
        return &found->second.rows;
    }

    // Keeps chunk k of `col`, then drops the least recently used chunks
    // (never this one) while the kept chunks pass the budget.
    void keep(Column& col, int64_t k, const py::array& rows) {
        auto [entry, inserted] = col.kept.emplace(k, Cached{rows, ages_.end()});
        if (!inserted) return;
        ages_.emplace_front(col.slot, k);
        entry->second.age = ages_.begin();
        bytes_ += rows.nbytes();
        Released gone(*this);
        const int64_t budget = this->budget();
        while (bytes_ > budget && ages_.size() > 1) evict_oldest(gone);
    }

    int64_t budget() const {
        if (ranges_.empty()) return base_;
        const double share = 2.0 * static_cast<double>(seen_.size()) / static_cast<double>(ranges_.size());
        return std::max(base_, static_cast<int64_t>(static_cast<double>(table_bytes_) * std::min(1.0, share)));
    }

    // Drops the chunk that the oldest age node names, and that node.
    void evict_oldest(Released& gone) {
        const auto [slot, k] = ages_.back();
        Column& col = columns_[slot];
        auto found = col.kept.find(k);
        if (found == col.kept.end() || found->second.age != std::prev(ages_.end())) {
            ages_.pop_back();  // cannot happen: every node has its entry
            return;
        }
        forget(col, found, gone);
    }

    void drop(Column& col, int64_t k, Released& gone) {
        auto found = col.kept.find(k);
        if (found != col.kept.end()) forget(col, found, gone);
    }

    void forget(Column& col, std::unordered_map<int64_t, Cached>::iterator entry, Released& gone) {
        const int64_t size = entry->second.rows.nbytes();
        bytes_ -= size;
        freed_ += size;
        ages_.erase(entry->second.age);
        gone.add(std::move(entry->second.rows));
        col.kept.erase(entry);
    }

    // Chunks are freed between the smaller arrays handed out, so the
    // allocator keeps their pages; give them back now and then.
    void trim() {
#ifdef __GLIBC__
        if (freed_ >= kTrimEvery) {
            freed_ = 0;
            malloc_trim(0);
        }
#endif
    }

    // The range [start, end) of a line_map entry has been read from `col`:
    // its chunks lose a reader, and a chunk nobody else needs is dropped.
    void release(Column& col, int64_t start, int64_t end, Released& gone) {
        auto r = ranges_.find(start);
        if (r == ranges_.end() || r->second != end || !col.served.insert(start).second) return;
        seen_.insert(start);
        for (int64_t k = start / col.chunklen; k <= (end - 1) / col.chunklen && k <= col.nchunks; ++k) {
            if (col.pending[k] > 0 && --col.pending[k] == 0) drop(col, k, gone);
        }
    }

    py::object table_;
    int64_t table_bytes_, base_;
    int64_t bytes_ = 0;
    int64_t freed_ = 0;
    static constexpr int64_t kTrimEvery = int64_t{64} << 20;
    std::unordered_map<int64_t, int64_t> ranges_;  // start -> end of the checked ranges
    std::unordered_set<int64_t> seen_;              // starts of the ranges read from any column
    std::deque<Column> columns_;                    // grows only; references stay valid
    std::unordered_map<std::string, size_t> by_name_;
    Ages ages_;
};

}  // namespace zv::bundle
