/*
 * Keeps the latest datagrams in memory within a byte budget, as blocks of compact records. An
 * append encodes the datagram into the open block, as the difference from the previous packet of
 * its CID and universe where it can; a full block is closed and queued, and a background thread
 * swaps in a zstd-compressed copy while the oldest closed blocks are evicted. Each block starts
 * without history, so it decodes alone and can go without touching its neighbours. `append` and
 * `decode_block` must change together: both rebuild the same stream numbers and previous values
 * record by record. One mutex guards blocks, queue and counters; compression and decoding run
 * outside it on shared blocks.
 */
#include "monitor/flight_recorder.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "base/thread_name.h"
#include "e131/e131_packet.h"

namespace tessara {

// A run of records with the totals needed to select, count and evict it without decoding. The
// times start at the infinities so that min and max simply take the first record's time.
struct FlightRecorder::Block {
  std::vector<std::uint8_t> bytes;  // the records, zstd-compressed when `compressed`
  bool compressed = false;
  // The decoder sizes its buffer by this and rejects a block that decompresses to any other size.
  std::size_t records_size = 0;  // the records' size uncompressed
  std::size_t count = 0;
  std::uint64_t raw_bytes = 0;  // the payloads' size
  double first_time = std::numeric_limits<double>::infinity();
  double last_time = -std::numeric_limits<double>::infinity();

  // What the block costs against the budget: the bytes stored now, compressed or not, without the
  // buffer's spare capacity.
  std::size_t held() const { return bytes.size(); }
};

namespace {

// A record: a tag byte, the receive time, the addresses unless they are the same as before,
// then the payload, whole or as the difference from its stream's previous one.
constexpr std::uint8_t TAG_DIFFERENCE = 0x01;      // else whole, with its length
constexpr std::uint8_t TAG_SAME_ADDRESSES = 0x02;  // as the stream's previous (difference) or
                                                   // the block's previous record (whole)
constexpr std::uint8_t TAG_TIME_DOUBLE = 0x04;     // else whole microseconds after the previous
// With the addresses: the source, or the destination, is IPv6 (16 bytes and the 4-byte scope in
// place of IPv4's 4 bytes). IPv4 records cost nothing more.
constexpr std::uint8_t TAG_SOURCE_V6 = 0x08;
constexpr std::uint8_t TAG_DESTINATION_V6 = 0x10;

constexpr std::size_t V4_SIZE = 4;
constexpr std::size_t V6_SIZE = 16 + 4;
// Source and destination addresses, interface index and both ports.
constexpr std::size_t ADDRESSES_SIZE = 2 * V4_SIZE + 4 + 2 + 2;
// Both addresses IPv6: 16 + 2 * (20 - 4) = 48 bytes. That makes RECORD_OVERHEAD 1 + 10 + 48 + 10 =
// 69, where each 10 is the longest varint of a 64-bit value: the time, then the length or stream
// number.
constexpr std::size_t ADDRESSES_MAX_SIZE = ADDRESSES_SIZE + 2 * (V6_SIZE - V4_SIZE);
// A record's size beyond its payload, at most.
constexpr std::size_t RECORD_OVERHEAD = 1 + 10 + ADDRESSES_MAX_SIZE + 10;
constexpr std::size_t MIN_BLOCK_BYTES = std::size_t{64} * 1024;

// Offsets in an E1.31 data packet.
constexpr std::size_t ROOT_VECTOR = 18;
constexpr std::size_t CID_OFFSET = 22;
constexpr std::size_t FRAMING_VECTOR = 40;
constexpr std::size_t UNIVERSE_OFFSET = 113;

// Big-endian, as E1.31 sends its fields.
std::uint32_t read32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Seven bits a byte, lowest first, the high bit telling that more follow: 300 becomes 0xAC 0x02,
// and anything below 128 takes one byte.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Folds the sign into the lowest bit, so that small steps either way stay short as varints: 0, -1,
// 1, -2 become 0, 1, 2, 3. A time step is negative when a datagram carries an earlier time than
// the one before.
std::uint64_t zigzag(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

// The inverse of zigzag: 3 gives 1 ^ -1 = -2.
std::int64_t unzigzag(std::uint64_t value) {
  return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

// Whole microseconds when the time is exactly what they give back, as live times are.
bool to_micros(double time, std::int64_t& micros) {
  // Written as a negation so that NaN is refused too. The upper bound keeps the count of
  // microseconds, at most about 1e18, within 64 bits.
  if (!(time >= 0.0) || time > 1e12) {
    return false;
  }
  const double seconds = std::floor(time);
  const auto fraction = static_cast<std::int64_t>(std::llround((time - seconds) * 1e6));
  // A time just under a full second can round up to 1000000; it is stored as a double rather than
  // carried over.
  if (fraction >= 1000000) {
    return false;
  }
  const double back = seconds + static_cast<double>(fraction) / 1e6;
  // Exact comparison on purpose: a time that would not come back bit for bit is left to the 8-byte
  // form.
  if (back != time) {
    return false;
  }
  micros = static_cast<std::int64_t>(seconds) * 1000000 + fraction;
  return true;
}

double from_micros(std::int64_t micros) {
  // Whole seconds and the fraction apart, as a recording's reader puts them together.
  const std::int64_t seconds = micros / 1000000;
  // Must stay the same arithmetic as `back` in to_micros, which accepted the time only because
  // this expression returns it unchanged.
  return static_cast<double>(seconds) + static_cast<double>(micros % 1000000) / 1e6;
}

bool same_addresses(const DatagramInfo& a, std::uint16_t a_port, const DatagramInfo& b,
                    std::uint16_t b_port) {
  return a.source_ip == b.source_ip && a.source_port == b.source_port &&
         a.destination_ip == b.destination_ip && a.interface_index == b.interface_index &&
         a_port == b_port;
}

// The tag bits that tell the families of the addresses.
std::uint8_t family_tags(const DatagramInfo& info) {
  // Without these bits the decoder could not tell whether an address takes 4 or 20 bytes.
  return static_cast<std::uint8_t>((info.source_ip.is_v6() ? TAG_SOURCE_V6 : 0) |
                                   (info.destination_ip.is_v6() ? TAG_DESTINATION_V6 : 0));
}

// Returns where the next field goes, since the size depends on the family. Scope and IPv4 address
// are in the machine's own byte order, and read_address reads them the same way.
std::uint8_t* put_address(std::uint8_t* at, const IpAddress& address) {
  if (address.is_v6()) {
    const std::uint32_t scope = address.scope_id();
    std::memcpy(at, address.bytes().data(), 16);
    std::memcpy(at + 16, &scope, 4);
    return at + V6_SIZE;
  }
  const std::uint32_t v4 = address.v4_host_order();
  std::memcpy(at, &v4, V4_SIZE);
  return at + V4_SIZE;
}

void put_addresses(std::vector<std::uint8_t>& out, const DatagramInfo& info,
                   std::uint16_t destination_port) {
  std::uint8_t bytes[ADDRESSES_MAX_SIZE];
  // Given a fixed width of 4 bytes here, so that the layout does not depend on the type of the
  // field.
  const auto interface_index = static_cast<std::int32_t>(info.interface_index);
  std::uint8_t* at = put_address(bytes, info.source_ip);
  at = put_address(at, info.destination_ip);
  std::memcpy(at, &interface_index, 4);
  std::memcpy(at + 4, &info.source_port, 2);
  std::memcpy(at + 6, &destination_port, 2);
  // The last 8 bytes are the interface index and the two ports; the buffer is sized for two IPv6
  // addresses, and only what was filled is appended.
  out.insert(out.end(), bytes, at + 8);
}

// Runs of unchanged bytes shorter than this stay in the literal run around them: a run costs
// two length bytes.
constexpr std::size_t MIN_ZERO_RUN = 4;

// Appends `current - previous` (byte-wise, modulo 256) as pairs of (unchanged run, changed run
// with its bytes) up to the end; `scratch` is working space.
void put_difference(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> current,
                    const std::vector<std::uint8_t>& previous, std::vector<std::uint8_t>& scratch) {
  // `previous` must be as long as `current`; `append` takes this path only for equal sizes, and no
  // length is written.
  const std::size_t n = current.size();
  scratch.resize(n);
  {
    // Eight bytes at a time, each modulo 256 on its own: byte by byte, through the vector (whose
    // data pointer is read again at every byte, as it might alias), this was most of the cost of
    // an append.
    const std::uint8_t* now = current.data();
    const std::uint8_t* before = previous.data();
    std::uint8_t* difference = scratch.data();
    constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t a;
      std::uint64_t b;
      std::memcpy(&a, now + i, 8);
      std::memcpy(&b, before + i, 8);
      // Setting the high bit of each byte of `a` and clearing it in `b` keeps a borrow from
      // crossing into the next byte; the second half then puts the true high bit right. For one
      // byte, 0x02 - 0x05: 0x82 - 0x05 = 0x7D, and flipping the high bit gives 0xFD, which is -3
      // modulo 256.
      const std::uint64_t d = ((a | HIGH) - (b & ~HIGH)) ^ ((a ^ ~b) & HIGH);
      std::memcpy(difference + i, &d, 8);
    }
    // The rest that does not fill eight bytes: a 638-byte packet leaves 6.
    for (; i < n; ++i) {
      difference[i] = static_cast<std::uint8_t>(now[i] - before[i]);
    }
  }
  // Differences 0 0 0 0 0 7 0 9 0 0 0 0 become the pairs (5 unchanged, 3 changed: 7 0 9) and (4
  // unchanged, 0 changed), 7 bytes in place of 12. The single 0 between 7 and 9 stays in the
  // changed run. A 638-byte payload without any change costs 3 bytes.
  std::size_t i = 0;
  while (i < n) {
    const std::size_t zero_start = i;
    // Skip unchanged bytes, eight at a time where it can.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, scratch.data() + i, 8);
      if (word != 0) {
        break;
      }
      i += 8;
    }
    while (i < n && scratch[i] == 0) {
      ++i;
    }
    const std::size_t literal_start = i;
    std::size_t literal_end = i;
    while (literal_end < n) {
      // Skip changed bytes, eight at a time while none of them is unchanged.
      while (literal_end + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, scratch.data() + literal_end, 8);
        // Not zero exactly when at least one of the eight bytes is zero; the byte-wise steps below
        // then find which.
        if (((word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull) != 0) {
          break;
        }
        literal_end += 8;
      }
      if (literal_end < n && scratch[literal_end] != 0) {
        ++literal_end;
        continue;
      }
      // Looks ahead only as far as needed to know whether this unchanged run is worth a pair of
      // its own.
      std::size_t zeros = literal_end;
      while (zeros < n && zeros - literal_end < MIN_ZERO_RUN && scratch[zeros] == 0) {
        ++zeros;
      }
      // An unchanged run ends the changed one when it is long enough or reaches the end of the
      // payload; a shorter one is taken in and the scan goes on behind it.
      if (zeros == n || zeros - literal_end >= MIN_ZERO_RUN) {
        break;
      }
      literal_end = zeros;
    }
    // The runs of all pairs add up to n, which is how the decoder knows that the difference is
    // complete.
    put_varint(out, literal_start - zero_start);
    put_varint(out, literal_end - literal_start);
    out.insert(out.end(), scratch.begin() + static_cast<std::ptrdiff_t>(literal_start),
               scratch.begin() + static_cast<std::ptrdiff_t>(literal_end));
    i = literal_end;
  }
}

// A cursor over a block's uncompressed records. Fields carry no marks beyond the tag, so they must
// be read in exactly the order `append` wrote them.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool done() const { return at_ >= bytes_.size(); }
  std::uint8_t byte() { return bytes_[at_++]; }
  // Ends at the first byte without the high bit, at the end of the bytes, or after ten bytes, the
  // most a 64-bit value takes.
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0; at_ < bytes_.size() && shift < 64; shift += 7) {
      const std::uint8_t b = bytes_[at_++];
      value |= std::uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) {
        break;
      }
    }
    return value;
  }
  // Points into the block's bytes without copying them, so the result lasts only as long as they
  // do.
  const std::uint8_t* take(std::size_t n) {
    const std::uint8_t* p = bytes_.data() + at_;
    at_ += n;
    return p;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace

// The universes of one source share the CID halves and differ in `c` alone, so it is mixed into
// the running hash and not merely combined with a constant.
std::size_t FlightRecorder::StreamKeyHash::operator()(const StreamKey& key) const {
  std::uint64_t h = key.a * 0x9e3779b97f4a7c15ull;
  h ^= key.b + 0x7f4a7c159e3779b9ull + (h << 6) + (h >> 2);
  h ^= key.c + 0x9e3779b9ull + (h << 6) + (h >> 2);
  return static_cast<std::size_t>(h);
}

namespace {

// The stream of an E1.31 data packet: its CID and universe. False for anything else.
template <typename Key>
bool stream_key(std::span<const std::uint8_t> payload, Key& key) {
  // The size is checked first, since the fields are read at fixed offsets.
  if (payload.size() < e131::DATA_HEADER_SIZE || read32(payload.data() + ROOT_VECTOR) != 4 ||
      read32(payload.data() + FRAMING_VECTOR) != 2) {
    return false;
  }
  // A template because the recorder and the decoder have key types of their own; both must
  // recognize the same packets as streams, or their stream numbers would drift apart.
  std::memcpy(&key.a, payload.data() + CID_OFFSET, 8);
  std::memcpy(&key.b, payload.data() + CID_OFFSET + 8, 8);
  key.c = (std::uint32_t{payload[UNIVERSE_OFFSET]} << 8) | payload[UNIVERSE_OFFSET + 1];
  return true;
}

}  // namespace

// A block is an eighth of the budget, within the two limits, but no larger than the budget: 256
// KiB gives 64 KiB by the lower limit, and 32 KiB gives 32 KiB.
FlightRecorder::FlightRecorder(std::size_t budget_bytes)
    : budget_(budget_bytes),
      block_bytes_(
          std::min(budget_bytes, std::clamp(budget_bytes / 8, MIN_BLOCK_BYTES, MAX_BLOCK_BYTES))) {
  // A budget of zero turns recording off: there is no open block, no context and no thread, and
  // the other methods have to allow for that.
  if (budget_ == 0) {
    return;
  }
  context_ = ZSTD_createCCtx();
  if (context_ == nullptr) {
    throw std::bad_alloc();
  }
  open_ = std::make_shared<Block>();
  // An append can begin just below the block size and still add a whole datagram; the extra room
  // keeps the buffer from being reallocated then.
  open_->bytes.reserve(block_bytes_ + RECORD_OVERHEAD + 65536);
  thread_ = std::thread([this] { compress_blocks(); });
  set_thread_name(thread_, "flight-recorder");
}

FlightRecorder::~FlightRecorder() {
  if (thread_.joinable()) {
    {
      // Set under the lock, so that the thread cannot miss it between testing its condition and
      // going to sleep.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // Only after the join, as the thread compresses with this context. With a zero budget it is
  // null, which zstd accepts.
  ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(context_));
}

// Takes closed blocks in the order they were closed and holds the lock except while compressing,
// so appends and reads go on meanwhile.
void FlightRecorder::compress_blocks() {
  std::vector<std::uint8_t> output;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    // Blocks still queued at this point are left uncompressed.
    if (stopping_) {
      return;
    }
    std::shared_ptr<Block> records = std::move(pending_.front());
    pending_.pop_front();
    // Set in the same locked stretch that takes the block off the queue, so that `settle` cannot
    // see an empty queue while a block is in work.
    compressing_ = true;
    lock.unlock();

    // A new block and not a change in place: a reader may be decoding the uncompressed one at this
    // moment.
    auto block = std::make_shared<Block>();
    block->records_size = records->bytes.size();
    block->count = records->count;
    block->raw_bytes = records->raw_bytes;
    block->first_time = records->first_time;
    block->last_time = records->last_time;
    // Into a buffer of this thread's that stays, then copied at its size: a new buffer of the
    // bound's size each time would be zeroed, and its pages found one by one.
    if (output.size() < ZSTD_compressBound(records->bytes.size())) {
      output.resize(ZSTD_compressBound(records->bytes.size()));
    }
    const std::size_t size =
        ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(context_), output.data(), output.size(),
                          records->bytes.data(), records->bytes.size(), COMPRESSION_LEVEL);
    // It cannot fail into a buffer of the bound's size; should it, the records stay as they are.
    const bool compressed = ZSTD_isError(size) == 0;
    if (compressed) {
      block->bytes.assign(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(size));
      block->compressed = true;
    }

    lock.lock();
    compressing_ = false;
    // Unless it was let go meanwhile, the compressed block takes the place of its records.
    const auto it = std::find(closed_.begin(), closed_.end(), records);
    if (compressed && it != closed_.end()) {
      // Only the stored size changes with the swap; the record count and payload total stay as
      // they were when the block was closed.
      closed_bytes_ -= records->held();
      closed_bytes_ += block->held();
      *it = std::move(block);
    }
    // No reader holds the records any more (readers take blocks from `closed_` under the lock):
    // their buffer, its pages in memory, becomes the next open block's.
    if (compressed && records.use_count() == 1 && spare_.capacity() == 0) {
      spare_ = std::move(records->bytes);
      spare_.clear();
    }
    records.reset();
    if (pending_.empty()) {
      settled_.notify_all();
    }
  }
}

// Waits until the closed blocks have been compressed, or the recorder is stopping. The open block
// is not closed by this.
void FlightRecorder::settle() const {
  std::unique_lock lock(mutex_);
  settled_.wait(lock, [this] { return stopping_ || (pending_.empty() && !compressing_); });
}

void FlightRecorder::append(std::span<const std::uint8_t> payload, const DatagramInfo& info,
                            std::uint16_t destination_port) {
  if (budget_ == 0) {
    // Datagrams are counted even when nothing is recorded.
    std::lock_guard lock(mutex_);
    ++appended_;
    return;
  }
  std::lock_guard lock(mutex_);
  ++appended_;
  // Measured with the largest overhead, whatever this record would really need: with 64 KiB blocks
  // the longest payload kept is 65536 - 69 = 65467 bytes.
  if (payload.size() + RECORD_OVERHEAD > block_bytes_) {
    ++too_big_;
    return;
  }
  std::vector<std::uint8_t>& out = open_->bytes;

  std::uint8_t tag = 0;
  std::int64_t micros = 0;
  const bool whole_micros = to_micros(info.receive_time, micros);
  if (!whole_micros) {
    tag |= TAG_TIME_DOUBLE;
  }
  StreamKey key;
  Stream* stream = nullptr;
  bool difference = false;
  if (stream_key(payload, key)) {
    // Streams are numbered by first appearance in the block. The numbers are not stored with the
    // whole records; the decoder arrives at them by counting the same way.
    const auto [it, inserted] = stream_index_.try_emplace(key, streams_.size());
    if (inserted) {
      streams_.emplace_back();
    }
    stream = &streams_[it->second];
    // A stream's first packet in a block, or one of another length than the last, is written whole
    // and becomes what the next one is compared with.
    difference = !inserted && stream->previous.size() == payload.size();
  }
  if (difference) {
    tag |= TAG_DIFFERENCE;
    if (same_addresses(info, destination_port, stream->info, stream->destination_port)) {
      tag |= TAG_SAME_ADDRESSES;
    }
  } else if (same_addresses(info, destination_port, previous_info_, previous_port_) &&
             open_->count > 0) {
    tag |= TAG_SAME_ADDRESSES;
  }

  if ((tag & TAG_SAME_ADDRESSES) == 0) {
    tag |= family_tags(info);
  }
  out.push_back(tag);
  if (whole_micros) {
    // The reference starts at 0 in each block, so the first such record carries its full time.
    // After that, 25 ms later is 25000, zigzag 50000, three bytes. Times stored as doubles leave
    // the reference alone, here and in the decoder.
    put_varint(out, zigzag(micros - previous_micros_));
    previous_micros_ = micros;
  } else {
    const std::size_t at = out.size();
    out.resize(at + sizeof(double));
    std::memcpy(out.data() + at, &info.receive_time, sizeof(double));
  }
  if ((tag & TAG_SAME_ADDRESSES) == 0) {
    put_addresses(out, info, destination_port);
  }
  if (difference) {
    // The stream's position in `streams_`, which has not grown since the pointer was taken.
    put_varint(out, static_cast<std::uint64_t>(stream - streams_.data()));
    put_difference(out, payload, stream->previous, scratch_);
  } else {
    put_varint(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
  }
  if (stream != nullptr) {
    // Has to come after put_difference, which still needs the old payload.
    stream->previous.assign(payload.begin(), payload.end());
    stream->info = info;
    stream->destination_port = destination_port;
  }
  previous_info_ = info;
  previous_port_ = destination_port;

  ++open_->count;
  open_->raw_bytes += payload.size();
  // Receive times need not ascend, hence min and max and not just the first and last record.
  open_->first_time = std::min(open_->first_time, info.receive_time);
  open_->last_time = std::max(open_->last_time, info.receive_time);
  // Tested after the whole record is written, so that no record spans two blocks.
  if (out.size() >= block_bytes_) {
    close_block_locked();
  }
  evict_locked();
}

void FlightRecorder::clear() {
  std::lock_guard lock(mutex_);
  if (budget_ == 0) {
    return;
  }
  // A block the thread is compressing finds itself gone from `closed_` and is dropped.
  closed_.clear();
  // Only the contents go; the counts of appended, evicted and too big datagrams run on.
  pending_.clear();
  closed_bytes_ = 0;
  closed_count_ = 0;
  closed_raw_bytes_ = 0;
  open_->bytes.clear();
  restart_open_locked();
  // When a block is in work, the thread itself wakes the waiters once it is done.
  if (!compressing_) {
    settled_.notify_all();
  }
}

// Forgets the encoder's history along with the block's totals. If streams or previous values
// outlived the block, the next one would refer to payloads it does not contain. The bytes are left
// to the caller.
void FlightRecorder::restart_open_locked() {
  open_->count = 0;
  open_->raw_bytes = 0;
  open_->first_time = std::numeric_limits<double>::infinity();
  open_->last_time = -std::numeric_limits<double>::infinity();
  stream_index_.clear();
  streams_.clear();
  previous_micros_ = 0;
  previous_info_ = DatagramInfo{};
  previous_port_ = 0;
}

void FlightRecorder::close_block_locked() {
  auto block = std::make_shared<Block>();
  block->bytes = std::move(open_->bytes);
  block->records_size = block->bytes.size();
  block->count = open_->count;
  block->raw_bytes = open_->raw_bytes;
  block->first_time = open_->first_time;
  block->last_time = open_->last_time;
  closed_bytes_ += block->held();
  closed_count_ += block->count;
  closed_raw_bytes_ += block->raw_bytes;
  // The same block goes into both lists: it can be read, uncompressed, from now on, and is found
  // again by its pointer when its compressed copy is ready.
  closed_.push_back(block);
  pending_.push_back(std::move(block));
  wake_.notify_one();

  open_->bytes = std::move(spare_);
  // Leaves a spare of capacity 0, which compress_blocks takes as the sign that it may hand over
  // another buffer.
  spare_ = std::vector<std::uint8_t>();
  open_->bytes.reserve(block_bytes_ + RECORD_OVERHEAD + 65536);
  restart_open_locked();
}

// Lets go of closed blocks, oldest first, and not of the open one. A block evicted while queued is
// still compressed, and the result is then dropped.
void FlightRecorder::evict_locked() {
  while (!closed_.empty() && closed_bytes_ + open_->bytes.size() > budget_) {
    const Block& oldest = *closed_.front();
    closed_bytes_ -= oldest.held();
    closed_count_ -= oldest.count;
    closed_raw_bytes_ -= oldest.raw_bytes;
    ++evicted_blocks_;
    evicted_ += oldest.count;
    // Last, because `oldest` refers to the block that may be destroyed here.
    closed_.pop_front();
  }
}

std::vector<std::shared_ptr<const FlightRecorder::Block>> FlightRecorder::blocks_touching(
    double from, double to) const {
  std::vector<std::shared_ptr<const Block>> out;
  std::lock_guard lock(mutex_);
  for (const auto& block : closed_) {
    // Overlap, ends included: a block from 10 to 20 is taken for the range 15 to 30. Single
    // records are filtered later, in `read`.
    if (block->last_time >= from && block->first_time <= to) {
      out.push_back(block);
    }
  }
  if (open_ && open_->count > 0 && open_->last_time >= from && open_->first_time <= to) {
    // The open block is copied, as appends go on writing into it once the lock is released; closed
    // blocks are shared instead.
    out.push_back(std::make_shared<const Block>(*open_));
  }
  return out;
}

namespace {

// The decoder's counterpart of the recorder's stream: what the next difference record of that
// stream builds on.
struct DecodeStream {
  std::vector<std::uint8_t> previous;
  DatagramInfo info;
  std::uint16_t destination_port = 0;
};

struct DecodeKey {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint32_t c = 0;
  bool operator==(const DecodeKey&) const = default;
};

// Need not match StreamKeyHash: stream numbers follow the order of insertion and not the hash.
struct DecodeKeyHash {
  std::size_t operator()(const DecodeKey& key) const {
    return std::hash<std::uint64_t>()(key.a ^ (key.b * 31) ^ (std::uint64_t{key.c} << 40));
  }
};

// The addresses of a record that does not share its predecessor's.
IpAddress read_address(Reader& in, bool v6) {
  if (v6) {
    const std::uint8_t* p = in.take(V6_SIZE);
    std::array<std::uint8_t, 16> bytes{};
    std::uint32_t scope = 0;
    std::memcpy(bytes.data(), p, 16);
    std::memcpy(&scope, p + 16, 4);
    return IpAddress::v6(bytes, scope);
  }
  std::uint32_t v4 = 0;
  std::memcpy(&v4, in.take(V4_SIZE), V4_SIZE);
  return IpAddress::v4(v4);
}

// Reads in the order of put_addresses and leaves the receive time in `info` as it is.
void read_addresses(Reader& in, std::uint8_t tag, DatagramInfo& info, std::uint16_t& port) {
  info.source_ip = read_address(in, (tag & TAG_SOURCE_V6) != 0);
  info.destination_ip = read_address(in, (tag & TAG_DESTINATION_V6) != 0);
  const std::uint8_t* p = in.take(8);
  std::int32_t interface_index = 0;
  std::memcpy(&interface_index, p, 4);
  std::memcpy(&info.source_port, p + 4, 2);
  std::memcpy(&port, p + 6, 2);
  info.interface_index = interface_index;
}

// Replays a block from its first record, in the order of appending. There is no way to start in
// the middle, since a record may build on any before it. The payload given to `visit` is
// overwritten by the next record.
template <typename Visit>
void decode_block(const FlightRecorder::Block& block, Visit&& visit) {
  std::vector<std::uint8_t> records;
  std::span<const std::uint8_t> bytes = block.bytes;
  if (block.compressed) {
    records.resize(block.records_size);
    const std::size_t size =
        ZSTD_decompress(records.data(), records.size(), block.bytes.data(), block.bytes.size());
    // Such a block is passed over as a whole, and reading goes on with the next one.
    if (ZSTD_isError(size) != 0 || size != block.records_size) {
      return;
    }
    bytes = records;
  }
  std::unordered_map<DecodeKey, std::size_t, DecodeKeyHash> index;
  std::vector<DecodeStream> streams;
  std::vector<std::uint8_t> payload;
  std::int64_t micros = 0;
  DatagramInfo previous_info;
  std::uint16_t previous_port = 0;
  Reader in(bytes);
  while (!in.done()) {
    const std::uint8_t tag = in.byte();
    DatagramInfo info;
    std::uint16_t port = 0;
    if ((tag & TAG_TIME_DOUBLE) != 0) {
      std::memcpy(&info.receive_time, in.take(sizeof(double)), sizeof(double));
    } else {
      micros += unzigzag(in.varint());
      info.receive_time = from_micros(micros);
    }
    DecodeStream* stream = nullptr;
    if ((tag & TAG_DIFFERENCE) != 0) {
      // The stream index follows the addresses; read those first.
      DatagramInfo addresses;
      std::uint16_t addresses_port = 0;
      const bool same = (tag & TAG_SAME_ADDRESSES) != 0;
      if (!same) {
        read_addresses(in, tag, addresses, addresses_port);
      }
      const std::size_t which = in.varint();
      // A difference can only refer to a stream already met in this block; otherwise decoding
      // ends, with the earlier records visited.
      if (which >= streams.size()) {
        return;
      }
      stream = &streams[which];
      if (same) {
        addresses = stream->info;
        addresses_port = stream->destination_port;
      }
      info.source_ip = addresses.source_ip;
      info.source_port = addresses.source_port;
      info.destination_ip = addresses.destination_ip;
      info.interface_index = addresses.interface_index;
      port = addresses_port;
      // Starts from the stream's last payload, which also gives this one its length.
      payload = stream->previous;
      std::size_t at = 0;
      while (at < payload.size() && !in.done()) {
        // Pairs (5, 3: 7 0 9) and (4, 0) over 12 bytes: skip to 5, change bytes 5 to 7, then skip
        // from 8 to 12, where the loop ends.
        at += in.varint();
        const std::size_t literal = in.varint();
        if (at + literal > payload.size()) {
          return;
        }
        const std::uint8_t* p = in.take(literal);
        for (std::size_t i = 0; i < literal; ++i) {
          // Wraps modulo 256, undoing the subtraction: 0x05 + 0xFD = 0x02.
          payload[at + i] = static_cast<std::uint8_t>(payload[at + i] + p[i]);
        }
        at += literal;
      }
    } else {
      if ((tag & TAG_SAME_ADDRESSES) != 0) {
        info.source_ip = previous_info.source_ip;
        info.source_port = previous_info.source_port;
        info.destination_ip = previous_info.destination_ip;
        info.interface_index = previous_info.interface_index;
        port = previous_port;
      } else {
        read_addresses(in, tag, info, port);
      }
      const std::size_t size = in.varint();
      const std::uint8_t* p = in.take(size);
      payload.assign(p, p + size);
      DecodeKey key;
      if (stream_key(std::span<const std::uint8_t>(payload), key)) {
        // The same numbering as in `append`: a new key takes the next number, a known one keeps
        // its own.
        const auto [it, inserted] = index.try_emplace(key, streams.size());
        if (inserted) {
          streams.emplace_back();
        }
        stream = &streams[it->second];
      }
    }
    if (stream != nullptr) {
      stream->previous = payload;
      stream->info = info;
      stream->destination_port = port;
    }
    // Updated after records of both kinds, as in `append`, since a whole record compares its
    // addresses with the record before it whatever that was.
    previous_info = info;
    previous_port = port;
    visit(std::span<const std::uint8_t>(payload), info, port);
  }
}

}  // namespace

// The lock is held only while the blocks are collected, so the visitor runs without it and appends
// are not held up. Both ends of the range are included. The result is the number of datagrams
// visited.
std::size_t FlightRecorder::read(double from, double to, const Visitor& visit) const {
  std::size_t count = 0;
  for (const auto& block : blocks_touching(from, to)) {
    decode_block(*block, [&](std::span<const std::uint8_t> payload, const DatagramInfo& info,
                             std::uint16_t port) {
      if (info.receive_time >= from && info.receive_time <= to) {
        visit(payload, info, port);
        ++count;
      }
    });
  }
  return count;
}

std::size_t FlightRecorder::read_all(const Visitor& visit) const {
  return read(-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
              visit);
}

std::vector<FlightRecorder::SourceLevels> FlightRecorder::levels(std::uint16_t universe,
                                                                 int address, double from,
                                                                 double to) const {
  std::vector<SourceLevels> out;
  if (address < 1 || address > static_cast<int>(e131::MAX_SLOTS)) {
    return out;
  }
  // Addresses count from 1, slots from 0: address 512 is slot 511.
  const auto slot = static_cast<std::size_t>(address - 1);
  read(from, to,
       [&](std::span<const std::uint8_t> payload, const DatagramInfo& info, std::uint16_t) {
         // Only data packets of this universe: a cheap look before the full parse.
         if (payload.size() < e131::DATA_HEADER_SIZE ||
             ((std::uint16_t{payload[UNIVERSE_OFFSET]} << 8) | payload[UNIVERSE_OFFSET + 1]) !=
                 universe) {
           return;
         }
         const e131::ParseResult parsed = e131::parse(payload);
         const auto* data = std::get_if<e131::DataPacket>(&parsed);
         // A packet with too few slots for the address gives no level at all, rather than a zero.
         if (data == nullptr || data->universe != universe ||
             data->start_code != e131::START_CODE_DMX || data->slots.size() <= slot) {
           return;
         }
         // Sources come out in the order they first appear in the range, one entry per CID.
         auto it = std::find_if(out.begin(), out.end(),
                                [&](const SourceLevels& s) { return s.cid == data->cid; });
         if (it == out.end()) {
           out.push_back(SourceLevels{data->cid, {}});
           it = out.end() - 1;
         }
         // One entry per packet, also when the level has not changed.
         it->levels.push_back(Level{info.receive_time, data->slots[slot]});
       });
  return out;
}

FlightRecorder::Stats FlightRecorder::stats() const {
  std::lock_guard lock(mutex_);
  Stats s;
  s.budget = budget_;
  s.appended = appended_;
  s.evicted_blocks = evicted_blocks_;
  s.evicted = evicted_;
  s.too_big = too_big_;
  // Without a budget there is no open block to look at below.
  if (budget_ == 0) {
    return s;
  }
  const bool open_used = open_->count > 0;
  // The same sum that evict_locked holds against the budget.
  s.used = closed_bytes_ + open_->bytes.size();
  s.blocks = closed_.size() + (open_used ? 1 : 0);
  s.count = closed_count_ + open_->count;
  s.raw_bytes = closed_raw_bytes_ + open_->raw_bytes;
  // With nothing recorded the times keep their defaults, and the infinities used below do not get
  // out.
  if (s.count > 0) {
    double first = open_used ? open_->first_time : std::numeric_limits<double>::infinity();
    double last = open_used ? open_->last_time : -std::numeric_limits<double>::infinity();
    for (const auto& block : closed_) {
      first = std::min(first, block->first_time);
      last = std::max(last, block->last_time);
    }
    s.first_time = first;
    s.last_time = last;
  }
  return s;
}

}  // namespace tessara
