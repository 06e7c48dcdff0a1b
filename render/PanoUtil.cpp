// The remap-file reader of PanoUtil.
//
// For lens 0 then lens 1: build the path in the resource folder, open, take the size by seeking,
// check it is a whole number of records, read at most the buffer's records, check the count.
// An open failure goes on with the other lens; a bad size or a short read stops the reading.
// loadRemapTables maps both files instead when both are whole (see PanoRemapTables), and falls
// back to zero-filled buffers and the reader otherwise.
#include "PanoUtil.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "thread/ThreadStart.h"

std::string PanoUtil::getMeshPathFromSerialNum(const void* /*anything*/) { return "stitcher.bundle"; }

namespace {

enum class ReadResult { Ok, OpenFailed, Faulty };

// The two lenses' remap files in the resource folder, and the tags their log lines carry.
struct RemapFile {
    const char* name;
    const char* tag;
};
constexpr RemapFile kRemapFiles[2] = {{"/remap_0.bin", "mesh 00"}, {"/remap_1.bin", "mesh 01"}};

std::string remapPath(const PanoContext* panoContext, int lens) {
    return panoContext->resource_path + kRemapFiles[lens].name;
}

// Records of the context's mesh grid (mesh_width x mesh_height), 0 when either is not positive.
size_t gridRecords(const PanoContext* panoContext) {
    const int64_t w = panoContext->mesh_width, h = panoContext->mesh_height;
    return w > 0 && h > 0 ? static_cast<size_t>(w) * static_cast<size_t>(h) : 0;
}

void logRemapSize(const char* tag, long size, size_t count) {
    vlog(40, "%s file_byted_size(%ld) csv_amount(%zu)\n", tag, size, count);
}

ReadResult readRemapFile(const std::string& path, const char* tag, csv_data* buffer, size_t capacity) {
    vlog(40, "%s 文件路径 %s", tag, path.c_str());
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        const int err = errno;
        vlog(8, "%s 文件打开失败", tag);
        std::fprintf(stderr, "%s 文件打开失败 %s\n", tag, std::strerror(err));
        return ReadResult::OpenFailed;
    }
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    const size_t count = size > 0 ? static_cast<size_t>(size) / sizeof(csv_data) : 0;
    logRemapSize(tag, size, count);
    if (size < 0 || size % static_cast<long>(sizeof(csv_data)) != 0) {
        vlog(8, "%s 文件尺寸不是csv_data的整数倍\n", tag);
        std::fclose(file);
        return ReadResult::Faulty;
    }
    // A file longer than the grid gives its first records; the buffer is never overrun.
    const size_t wanted = count < capacity ? count : capacity;
    const size_t got = buffer != nullptr && wanted > 0 ? std::fread(buffer, sizeof(csv_data), wanted, file) : 0;
    std::fclose(file);
    if (got < wanted || (buffer == nullptr && count > 0)) {
        vlog(8, "%s 读取到的数据尺寸(%zu)和预期(%zu)不符合\n", tag, got, wanted);
        return ReadResult::Faulty;
    }
    return ReadResult::Ok;
}

// A read-only mapping of the first capacity records of a remap file, or null (nothing logged)
// when the file cannot be opened, is not a whole number of records or is shorter than the grid.
void* mapRemapFile(const std::string& path, const char* tag, size_t capacity) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    void* p = MAP_FAILED;
    const size_t bytes = capacity * sizeof(csv_data);
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size % static_cast<off_t>(sizeof(csv_data)) == 0 &&
        static_cast<uint64_t>(st.st_size) >= bytes) {
        p = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p != MAP_FAILED) {
            vlog(40, "%s 文件路径 %s", tag, path.c_str());
            logRemapSize(tag, static_cast<long>(st.st_size), static_cast<size_t>(st.st_size) / sizeof(csv_data));
        }
    }
    ::close(fd);
    return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

PanoRemapTables::~PanoRemapTables() {
    for (Table& t : tables_) {
        if (t.mapped)
            ::munmap(t.data, t.bytes);
        else
            std::free(t.data);
    }
}

std::unique_ptr<PanoRemapTables> PanoUtil::loadRemapTables(const PanoContext* panoContext) {
    if (panoContext == nullptr) return nullptr;
    auto tables = std::make_unique<PanoRemapTables>();
    const size_t capacity = gridRecords(panoContext);
    if (capacity > 0) {
        bool whole = true;
        for (int lens = 0; lens < 2 && whole; ++lens) {
            void* p = mapRemapFile(remapPath(panoContext, lens), kRemapFiles[lens].tag, capacity);
            if (p) tables->tables_[lens] = {p, capacity * sizeof(csv_data), true};
            whole = p != nullptr;
        }
        if (whole) return tables;
        tables = std::make_unique<PanoRemapTables>();  // lets go of a mapping made
    }
    const size_t count = capacity > 0 ? capacity : 1;
    for (auto& t : tables->tables_) {
        t.data = std::calloc(count, sizeof(csv_data));
        if (!t.data) {
            // No pipeline without its tables: the frame is not drawn for want of memory, which the
            // importer answers with its memory error (thread/ThreadStart.h), not as a frame missing.
            platform::noteShortage(ENOMEM);
            return nullptr;
        }
    }
    if (capacity > 0)
        setBinCSVBuf00(static_cast<csv_data*>(tables->tables_[0].data), static_cast<csv_data*>(tables->tables_[1].data),
                       getMeshPathFromSerialNum(panoContext), panoContext);  // outcome logged by the reader
    return tables;
}

bool PanoUtil::setBinCSVBuf00(csv_data* buf00, csv_data* buf01, const std::string& /*bundleName*/,
                              const PanoContext* panoContext) {
    if (panoContext == nullptr) return false;
    const size_t capacity = gridRecords(panoContext);
    const ReadResult r0 = readRemapFile(remapPath(panoContext, 0), kRemapFiles[0].tag, buf00, capacity);
    if (r0 == ReadResult::Faulty) return false;  // a faulty lens-0 file stops the reading
    const ReadResult r1 = readRemapFile(remapPath(panoContext, 1), kRemapFiles[1].tag, buf01, capacity);
    return r0 == ReadResult::Ok && r1 == ReadResult::Ok;
}

bool PanoUtil::saveBuffer(const float* buffer, size_t size, const std::string& filePath) {
    FILE* file = std::fopen(filePath.c_str(), "wb");
    if (file == nullptr) {
        vlog(8, "无法打开文件: %s", filePath.c_str());
        return false;
    }
    const size_t written = buffer != nullptr && size > 0 ? std::fwrite(buffer, sizeof(float), size, file) : 0;
    const bool closed = std::fclose(file) == 0;
    if (written != size || !closed) {
        vlog(8, "写入文件时出错");
        return false;
    }
    return true;
}
