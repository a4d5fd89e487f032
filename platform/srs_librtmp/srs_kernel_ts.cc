/*
 * Writes H.264 and AAC frames to a file as an MPEG transport stream of 188-byte packets. After
 * open, the first valid frame makes WritePes put out the PAT and PMT, then wrap the payload in a
 * PES header and cut it into packets, with an adaptation field for the clock or for stuffing. The
 * packets of a frame are gathered in memory and handed to Flush in one go. A failed write is cut
 * off the file again and blocks further writes until the next open. Each PID keeps its own
 * continuity counter.
 */
#include "srs_librtmp/srs_kernel_ts.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "srs_librtmp/srs_kernel_error.h"

namespace {

constexpr int kPacketSize = 188;
constexpr int kPidPmt = 0x1001;
constexpr int kPidVideo = 0x100;
constexpr int kPidAudio = 0x101;

// The MPEG-2 form of CRC-32: highest bit first, starting from all ones, with no final inversion. A
// reader checks PSI sections with it, so a common zlib-style CRC would not do.
uint32_t Crc32Mpeg(const uint8_t* data, size_t n) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint32_t>(data[i]) << 24;
    for (int b = 0; b < 8; ++b) crc = crc & 0x80000000 ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

// One packet holding a PSI section on `pid`.
void SectionPacket(std::vector<uint8_t>& out, int pid, uint8_t& counter,
                   const std::vector<uint8_t>& section) {
  // The 0xFF fill doubles as the stuffing after the section. The section must fit in the 183 bytes
  // behind the header and pointer field; nothing here splits a longer one.
  uint8_t p[kPacketSize];
  std::memset(p, 0xFF, sizeof(p));
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>(0x40 | (pid >> 8));
  p[2] = static_cast<uint8_t>(pid);
  // The counter runs on as a byte and only its low four bits are sent; 256 is a multiple of 16, so
  // its wrap leaves no gap in the sequence.
  p[3] = static_cast<uint8_t>(0x10 | (counter++ & 0x0F));
  p[4] = 0;  // pointer field
  std::memcpy(p + 5, section.data(), section.size());
  out.insert(out.end(), p, p + kPacketSize);
}

void AppendCrc(std::vector<uint8_t>& s) {
  const uint32_t crc = Crc32Mpeg(s.data(), s.size());
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<uint8_t>(crc >> shift));
}

// Spreads a 33-bit timestamp over five bytes as 3, 15 and 15 bits, each group closed by a marker
// bit of 1. With marker 2, a timestamp of 90000 becomes 21 00 05 BF 21.
void PutTimestamp(uint8_t* p, int marker, int64_t ts) {
  p[0] = static_cast<uint8_t>(marker << 4 | ((ts >> 29) & 0x0E) | 1);
  p[1] = static_cast<uint8_t>(ts >> 22);
  p[2] = static_cast<uint8_t>(((ts >> 14) & 0xFE) | 1);
  p[3] = static_cast<uint8_t>(ts >> 7);
  p[4] = static_cast<uint8_t>(((ts << 1) & 0xFE) | 1);
}

}  // namespace

SrsTSMuxer::~SrsTSMuxer() { close(); }

int SrsTSMuxer::open(const std::string& path) {
  path_ = path;
  close();
  tables_written_ = false;
  // A new file starts a new stream, so the counters restart and the tables are due again before
  // the first frame.
  std::memset(counters_, 0, sizeof(counters_));
  pat_counter_ = 0;
  failed_ = false;
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) return ERROR_SYSTEM_FILE_OPENE;
  // Unbuffered: every frame reaches the system whole when its write returns, so that
  // a killed process leaves whole frames, and a failed write can be taken back.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  return ERROR_SUCCESS;
}

int SrsTSMuxer::update_acodec(SrsCodecAudio codec) {
  acodec_ = codec;
  return ERROR_SUCCESS;
}

void SrsTSMuxer::close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

int SrsTSMuxer::Flush(const std::vector<uint8_t>& packets) {
  if (!file_ || failed_) return ERROR_SYSTEM_FILE_WRITE;
  // Taken before the write, as this is the length the file returns to if only part of the data
  // gets through.
  const long before = std::ftell(file_);
  if (std::fwrite(packets.data(), 1, packets.size(), file_) == packets.size()) return ERROR_SUCCESS;
  // A full disk: the part of the frame that got through goes again, so that no reader
  // meets a frame cut in the middle.
  failed_ = true;
  std::clearerr(file_);
  if (before >= 0 && ftruncate(fileno(file_), before) == 0) std::fseek(file_, before, SEEK_SET);
  return ERROR_SYSTEM_FILE_WRITE;
}

int SrsTSMuxer::WriteTables() {
  std::vector<uint8_t> out;
  // PAT: program 1 on the PMT's PID.
  std::vector<uint8_t> pat = {0x00,
                              0xB0,
                              0x0D,
                              0x00,
                              0x01,
                              0xC1,
                              0x00,
                              0x00,
                              0x00,
                              0x01,
                              static_cast<uint8_t>(0xE0 | (kPidPmt >> 8)),
                              static_cast<uint8_t>(kPidPmt)};
  AppendCrc(pat);
  SectionPacket(out, 0, pat_counter_, pat);
  // PMT: H.264 and AAC, the clock on the video PID.
  std::vector<uint8_t> pmt = {0x02,
                              0xB0,
                              0x00,
                              0x00,
                              0x01,
                              0xC1,
                              0x00,
                              0x00,
                              static_cast<uint8_t>(0xE0 | (kPidVideo >> 8)),
                              static_cast<uint8_t>(kPidVideo),
                              0xF0,
                              0x00,
                              0x1B,
                              static_cast<uint8_t>(0xE0 | (kPidVideo >> 8)),
                              static_cast<uint8_t>(kPidVideo),
                              0xF0,
                              0x00,
                              0x0F,
                              static_cast<uint8_t>(0xE0 | (kPidAudio >> 8)),
                              static_cast<uint8_t>(kPidAudio),
                              0xF0,
                              0x00};
  // The length counts what follows the first three bytes, plus the four CRC bytes still to come:
  // 22 bytes so far give 23. It must be set before AppendCrc, because the checksum covers it.
  pmt[2] = static_cast<uint8_t>(pmt.size() - 3 + 4);  // section length with the CRC
  AppendCrc(pmt);
  SectionPacket(out, kPidPmt, counters_[0], pmt);
  tables_written_ = true;
  return Flush(out);
}

int SrsTSMuxer::WritePes(const SrsTsMessage* msg, int pid) {
  if (!file_) return ERROR_SYSTEM_FILE_WRITE;
  if (!msg || !msg->payload || msg->size <= 0) return ERROR_TS_ENCODE;
  int ret = ERROR_SUCCESS;
  // The tables go out ahead of the first frame, since a reader needs them to learn which PIDs
  // carry which stream.
  if (!tables_written_ && (ret = WriteTables()) != ERROR_SUCCESS) return ret;
  const bool video = pid == kPidVideo;
  // A frame without reordering carries the PTS alone; otherwise both stamps are written, and the
  // flags, header length and marker bits change with them.
  const bool with_dts = msg->dts != msg->pts;
  std::vector<uint8_t> pes = {0x00,
                              0x00,
                              0x01,
                              static_cast<uint8_t>(msg->sid),
                              0,
                              0,
                              0x80,
                              static_cast<uint8_t>(with_dts ? 0xC0 : 0x80),
                              static_cast<uint8_t>(with_dts ? 10 : 5)};
  uint8_t ts[10];
  PutTimestamp(ts, with_dts ? 3 : 2, msg->pts);
  if (with_dts) PutTimestamp(ts + 5, 1, msg->dts);
  pes.insert(pes.end(), ts, ts + (with_dts ? 10 : 5));
  // The PES length leaves out its own first six bytes. A 200-byte audio frame with only a PTS has
  // a 14-byte header, so the field holds 208.
  const size_t length = pes.size() - 6 + static_cast<size_t>(msg->size);
  if (!video && length <= 0xFFFF) {  // video PES may be unbounded (length 0)
    pes[4] = static_cast<uint8_t>(length >> 8);
    pes[5] = static_cast<uint8_t>(length);
  }
  pes.insert(pes.end(), msg->payload, msg->payload + msg->size);

  uint8_t& counter = counters_[video ? 1 : 2];
  std::vector<uint8_t> out;
  out.reserve((pes.size() / 184 + 2) * kPacketSize);
  size_t pos = 0;
  bool first = true;
  while (pos < pes.size()) {
    uint8_t p[kPacketSize];
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((first ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid);
    // The adaptation field after its length byte: flags with the clock on a
    // first packet that asks for it, stuffing when the payload runs short.
    std::vector<uint8_t> af;
    // The clock takes an 8-byte adaptation field, its length byte included, which leaves 176 of
    // the usual 184 bytes for payload. The 33-bit base is the DTS and the extension is zero.
    if (first && msg->write_pcr) {
      const int64_t base = msg->dts;
      af = {0x50,  // random access, PCR
            static_cast<uint8_t>(base >> 25),
            static_cast<uint8_t>(base >> 17),
            static_cast<uint8_t>(base >> 9),
            static_cast<uint8_t>(base >> 1),
            static_cast<uint8_t>(((base & 1) << 7) | 0x7E),
            0x00};
    }
    bool has_af = !af.empty();
    size_t room = kPacketSize - 4 - (has_af ? 1 + af.size() : 0);
    const size_t left = pes.size() - pos;
    // A transport packet can't be short, so the last one is padded inside the adaptation field.
    // With 183 bytes left, a zero length byte fills the gap; with 100 left, the length byte, a
    // flags byte and 82 bytes of 0xFF do.
    if (left < room) {
      if (!has_af) {
        has_af = true;  // a length byte alone may be enough
        room -= 1;
        if (left < room) {
          af.push_back(0x00);  // no flags
          room -= 1;
        }
      }
      while (room > left) {
        af.push_back(0xFF);
        --room;
      }
    }
    size_t at = 4;
    p[3] = static_cast<uint8_t>((has_af ? 0x30 : 0x10) | (counter++ & 0x0F));
    if (has_af) {
      p[at++] = static_cast<uint8_t>(af.size());
      if (!af.empty()) std::memcpy(p + at, af.data(), af.size());
      at += af.size();
    }
    // By now room is at most the bytes left, and header, adaptation field and payload add up to
    // exactly 188.
    std::memcpy(p + at, pes.data() + pos, room);
    pos += room;
    out.insert(out.end(), p, p + kPacketSize);
    first = false;
  }
  return Flush(out);
}

int SrsTSMuxer::write_audio(const SrsTsMessage* audio) { return WritePes(audio, kPidAudio); }

int SrsTSMuxer::write_video(const SrsTsMessage* video) { return WritePes(video, kPidVideo); }
