// Buffered sequential reader and writer for bulk passes over a file.
//
// Transfers after the first start at multiples of 1024 bytes: the first load is
// shortened by the start offset modulo 1024.
#include <algorithm>
#include <cstring>

#include "engine/file.h"

namespace {
// Size of the first transfer, which ends the first load on a multiple of 1024. For example, with a
// buffer size of 4096 and offset 1500: 1500 % 1024 is 476, so 3620 bytes are moved, ending at
// 5120.
int32_t first_load(int64_t offset, int32_t buffer_size) {
  return buffer_size - static_cast<int32_t>(offset % 1024);
}
}  // namespace

// Rounds down to a multiple of 1024, then keeps the result within ENG_SEQ_MIN..ENG_SEQ_MAX. For
// example, 5000 becomes 4096 before the clamp.
int32_t seq_buffer_size(int32_t requested) {
  const int32_t rounded = requested - requested % 1024;
  return std::clamp(rounded, ENG_SEQ_MIN, ENG_SEQ_MAX);
}

void seq_reader_init(SeqReader* reader, DiskFile* file, int64_t offset, char* buffer,
                     int32_t buffer_size) {
  file_flush(file, 1);
  // Zeroing leaves left and filled at 0, so the first read loads the buffer. Without a buffer, the
  // reader reads straight from the file.
  std::memset(reader, 0, sizeof(*reader));
  reader->file = file;
  reader->offset = offset;
  reader->buffer = buffer;
  if (buffer != nullptr) {
    // The caller's buffer must hold at least the requested size; the clamp only shrinks
    // it, except for sizes below 1024 which the caller must not pass with a buffer.
    reader->buffer_size = seq_buffer_size(buffer_size);
    reader->next_read = first_load(offset, reader->buffer_size);
  }
}

// Returns the bytes copied. Fewer than count comes back only when file_read_some yields 0;
// unbuffered, it is whatever one file_read_some call gives. reader->offset is the file position
// after the data already loaded, not the caller's position.
size_t seq_read_some(SeqReader* reader, void* destination, size_t count) {
  auto* out = static_cast<char*>(destination);
  if (reader->buffer == nullptr) {
    const size_t n = file_read_some(reader->file, reader->offset, out, count);
    reader->offset += static_cast<int64_t>(n);
    return n;
  }
  size_t done = 0;
  while (done < count) {
    if (reader->left == 0) {
      const size_t n = file_read_some(reader->file, reader->offset, reader->buffer,
                                      static_cast<size_t>(reader->next_read));
      if (n == 0) break;
      reader->offset += static_cast<int64_t>(n);
      reader->filled = static_cast<int32_t>(n);
      reader->left = reader->filled;
      // Loads after the first use the whole buffer, so they start on multiples of 1024.
      reader->next_read = reader->buffer_size;
    }
    const size_t take = std::min(count - done, static_cast<size_t>(reader->left));
    // Unread data begins filled - left bytes into the buffer.
    std::memcpy(out + done, reader->buffer + (reader->filled - reader->left), take);
    reader->left -= static_cast<int32_t>(take);
    done += take;
  }
  return done;
}

// All or nothing: 0 only when count bytes arrive. An error recorded during the short read is
// returned as it is; otherwise ERR_READ is recorded with the file's name.
int seq_read(SeqReader* reader, void* destination, size_t count) {
  EngineSettings* settings = reader->file->settings;
  if (settings->error < 0) return -1;
  if (seq_read_some(reader, destination, count) != count) {
    if (settings->error < 0) return settings->error;
    return engine_error(settings, ERR_READ, reader->file->name);
  }
  return 0;
}

void seq_writer_init(SeqWriter* writer, DiskFile* file, int64_t offset, char* buffer,
                     int32_t buffer_size) {
  file_flush(file, 1);
  std::memset(writer, 0, sizeof(*writer));
  writer->file = file;
  writer->offset = offset;
  writer->buffer = buffer;
  if (buffer != nullptr) {
    writer->buffer_size = seq_buffer_size(buffer_size);
    // chunk is the size of the current transfer and room is what is still free in it, so chunk -
    // room bytes are waiting.
    writer->chunk = first_load(offset, writer->buffer_size);
    writer->room = writer->chunk;
  }
}

// On failure, the buffered bytes and offset stay as they were. After the last seq_write, the
// caller must call this to write a partly filled chunk.
int seq_writer_flush(SeqWriter* writer) {
  if (writer->buffer == nullptr) return 0;
  const int32_t used = writer->chunk - writer->room;
  if (used > 0) {
    const int result =
        file_write(writer->file, writer->offset, writer->buffer, static_cast<size_t>(used));
    if (result != 0) return result;
    writer->offset += used;
  }
  writer->chunk = writer->buffer_size;
  writer->room = writer->chunk;
  return 0;
}

int seq_write(SeqWriter* writer, const void* data, size_t count) {
  if (writer->file->settings->error < 0) return -1;
  const auto* in = static_cast<const char*>(data);
  if (writer->buffer == nullptr) {
    if (file_write(writer->file, writer->offset, in, count) != 0) return -1;
    writer->offset += static_cast<int64_t>(count);
    return 0;
  }
  while (count > 0) {
    const size_t take = std::min(count, static_cast<size_t>(writer->room));
    std::memcpy(writer->buffer + (writer->chunk - writer->room), in, take);
    writer->room -= static_cast<int32_t>(take);
    in += take;
    count -= take;
    // Only a full chunk is written here; a partial one waits for seq_writer_flush.
    if (writer->room == 0 && seq_writer_flush(writer) != 0) return -1;
  }
  return 0;
}

// Writes count copies of byte in pieces of at most 512, for example 1300 as 512, 512, 276.
int seq_write_fill(SeqWriter* writer, size_t count, char byte) {
  char piece[512];
  std::memset(piece, byte, sizeof piece);
  while (count > 0) {
    const size_t n = std::min(count, sizeof piece);
    if (seq_write(writer, piece, n) != 0) return -1;
    count -= n;
  }
  return 0;
}
