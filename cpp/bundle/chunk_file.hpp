// bundle/chunk_file: the chunk files of an on-disk bcolz array, checked
// against the array's metadata before anything decompresses them.
//
// A chunk file `data/__<k>.blp` is a 16-byte container header ("blpk",
// version, reserved, chunk count) and one blosc buffer.  The buffer starts
// with its own 16-byte header:
//
//   byte 0 version, 1 codec version, 2 flags, 3 type size,
//   bytes 4-7 uncompressed size, 8-11 block size, 12-15 buffer size
//   (little-endian, the buffer size counting this header)
//
// A buffer stored as a plain copy (flag 0x02) holds the data right after its
// header; any other holds one int32 start offset per block, then the blocks.
// bcolz reads as many bytes as the buffer size says and decompresses into a
// buffer sized for the rows it expects, trusting both numbers; blosc trusts
// the block offsets.  So every chunk file must hold exactly the bytes its
// header names, of exactly the rows the metadata gives it, and its offsets
// must lie inside it.  bcolz sizes its one-block cache for single elements
// by the first chunk it reads them from, so the full chunks of an array must
// share one block size too.
//
// Plain C++ over the file system: the check runs without the GIL.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace zv::bundle {

// What the metadata says an array's chunks hold.
struct ChunkLayout {
    std::string data_dir;       // the array's data directory, as the file system names it
    int64_t full_chunks = 0;    // chunks of chunk_rows rows, numbered from 0
    int64_t leftover_rows = 0;  // rows of the partial chunk after them (0: none)
    int64_t chunk_rows = 0;
    int64_t row_bytes = 0;      // bytes of one row
    int typesize = 0;           // element size given to blosc
};

// A chunk file that does not hold what the metadata says: the file to name
// (empty: the array's meta/sizes, when the directory holds chunks beyond it).
struct ChunkFault {
    std::string file;
    std::string what;
};

namespace chunk_detail {

constexpr int64_t kContainerHeader = 16;
constexpr int64_t kBloscHeader = 16;
constexpr unsigned kMemcpyed = 0x02;
constexpr int64_t kOffsetsAtOnce = 56;

inline uint32_t le32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline bool read_at(int fd, unsigned char* to, size_t n, off_t at) {
    while (n > 0) {
        const ssize_t got = ::pread(fd, to, n, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        to += got;
        n -= static_cast<size_t>(got);
        at += got;
    }
    return true;
}

class File {
public:
    // Opening a pipe does not wait for a writer; it is refused as no regular file.
    explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

inline std::string chunk_name(int64_t k) { return "__" + std::to_string(k) + ".blp"; }

// The chunk number of a file name bcolz would read ("__<k>.blp", k written
// without leading zeros), or -1.
inline int64_t chunk_number(const char* name) {
    const size_t n = std::strlen(name);
    if (n < 7 || std::strncmp(name, "__", 2) != 0 || std::strcmp(name + n - 4, ".blp") != 0) return -1;
    const char* digits = name + 2;
    const size_t count = n - 6;
    if (count > 18 || (count > 1 && digits[0] == '0')) return -1;
    int64_t k = 0;
    for (size_t i = 0; i < count; ++i) {
        if (digits[i] < '0' || digits[i] > '9') return -1;
        k = k * 10 + (digits[i] - '0');
    }
    return k;
}

// Checks one chunk file meant to hold `rows` rows; its block size goes to
// `blocksize_out`.
inline std::optional<ChunkFault> check_file(const std::string& path, int64_t rows, const ChunkLayout& layout,
                                            int64_t& blocksize_out) {
    auto fault = [&](const std::string& what) { return ChunkFault{path, what}; };
    File file(path);
    if (file.fd() < 0) return fault(std::string("cannot be read: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return fault("is not a regular file");
    const int64_t size = st.st_size;
    // One read takes the headers and, for most chunks, every block offset.
    constexpr int64_t kHeaders = kContainerHeader + kBloscHeader;
    unsigned char head[kHeaders + 4 * kOffsetsAtOnce];
    const int64_t first_read = std::min<int64_t>(size, sizeof head);
    if (size < kHeaders || !read_at(file.fd(), head, static_cast<size_t>(first_read), 0))
        return fault("holds " + std::to_string(size) + " bytes, too few for a chunk's headers");
    const unsigned char* blosc = head + kContainerHeader;
    const unsigned flags = blosc[2];
    const int typesize = blosc[3];
    const int64_t nbytes = le32(blosc + 4), blocksize = le32(blosc + 8), cbytes = le32(blosc + 12);

    if (cbytes != size - kContainerHeader)
        return fault("its header gives " + std::to_string(cbytes) + " compressed bytes, the file holds " +
                     std::to_string(size - kContainerHeader));
    const int64_t want = rows * layout.row_bytes;
    if (nbytes != want)
        return fault("its header gives " + std::to_string(nbytes) + " bytes uncompressed, not the " +
                     std::to_string(want) + " of its " + std::to_string(rows) + " rows");
    if (typesize != layout.typesize)
        return fault("its header gives items of " + std::to_string(typesize) + " bytes, the dtype's are " +
                     std::to_string(layout.typesize));
    if (blocksize < 1 || blocksize > nbytes)
        return fault("its header gives blocks of " + std::to_string(blocksize) + " bytes in " +
                     std::to_string(nbytes));
    blocksize_out = blocksize;
    if (flags & kMemcpyed) {
        if (cbytes != kBloscHeader + nbytes)
            return fault("it is stored uncompressed, yet holds " + std::to_string(cbytes - kBloscHeader) +
                         " bytes of data for " + std::to_string(nbytes));
        return std::nullopt;
    }
    const int64_t blocks = nbytes / blocksize + (nbytes % blocksize != 0);
    const int64_t data_start = kBloscHeader + 4 * blocks;
    if (data_start > cbytes)
        return fault("its " + std::to_string(blocks) + " block offsets do not fit in " + std::to_string(cbytes) +
                     " bytes");
    // data_start <= cbytes: the offsets lie within the file.
    std::vector<unsigned char> more;
    const unsigned char* starts = head + kHeaders;
    if (blocks > kOffsetsAtOnce) {
        more.resize(static_cast<size_t>(4 * blocks));
        if (!read_at(file.fd(), more.data(), more.size(), kHeaders)) return fault("cannot be read to its end");
        starts = more.data();
    }
    for (int64_t i = 0; i < blocks; ++i) {
        const int64_t start = static_cast<int32_t>(le32(starts + 4 * i));
        if (start < data_start || start >= cbytes)
            return fault("block " + std::to_string(i) + " starts at byte " + std::to_string(start) +
                         ", outside the " + std::to_string(cbytes) + " bytes of the buffer");
    }
    return std::nullopt;
}

}  // namespace chunk_detail

// Checks every chunk file that bcolz will read for the array, and that the
// data directory holds no chunk beyond them (a shape that counts fewer rows
// than the chunks hold).  Reads the headers and block offsets only.
inline std::optional<ChunkFault> check_chunk_files(const ChunkLayout& layout) {
    using namespace chunk_detail;
    const int64_t chunks = layout.full_chunks + (layout.leftover_rows > 0);
    int64_t first_blocksize = 0;
    for (int64_t k = 0; k < chunks; ++k) {
        const bool full = k < layout.full_chunks;
        const std::string path = layout.data_dir + "/" + chunk_name(k);
        int64_t blocksize = 0;
        if (auto fault = check_file(path, full ? layout.chunk_rows : layout.leftover_rows, layout, blocksize))
            return fault;
        if (!full) continue;
        if (k == 0) first_blocksize = blocksize;
        if (blocksize != first_blocksize)
            return ChunkFault{path, "its header gives blocks of " + std::to_string(blocksize) + " bytes, chunk 0's are " +
                                        std::to_string(first_blocksize)};
    }
    DIR* dir = ::opendir(layout.data_dir.c_str());
    if (!dir) return std::nullopt;  // no chunk is read from it
    std::optional<ChunkFault> fault;
    while (const dirent* entry = ::readdir(dir)) {
        const int64_t k = chunk_number(entry->d_name);
        if (k >= chunks) {
            fault = ChunkFault{std::string(),
                               "the shape makes " + std::to_string(chunks) + " chunks of at most " +
                                   std::to_string(layout.chunk_rows) + " rows, yet the data holds " + entry->d_name};
            break;
        }
    }
    ::closedir(dir);
    return fault;
}

}  // namespace zv::bundle
