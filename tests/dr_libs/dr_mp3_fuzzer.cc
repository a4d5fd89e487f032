// The MP3 decoder on arbitrary bytes: the stream reader with each output form (own layout, mono
// 16 kHz as recordings use, stereo 48 kHz), frame count and seeks; then the frame decoder fed
// the same bytes frame by frame, as the sound engine's stream sources feed it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dr_mp3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const drmp3_config kForms[] = {{0, 0}, {1, 16000}, {2, 48000}};
  const drmp3_config config = kForms[data[0] % 3];
  data += 1;
  size -= 1;

  {
    drmp3 mp3;
    if (drmp3_init_memory(&mp3, data, size, &config)) {
      std::vector<drmp3_int16> pcm(1152 * (mp3.channels ? mp3.channels : 1));
      size_t frames = 0;
      while (frames < 200000) {
        drmp3_uint64 got = drmp3_read_pcm_frames_s16(&mp3, 1152, pcm.data());
        if (got == 0) break;
        frames += got;
      }
      drmp3_uint64 total = drmp3_get_pcm_frame_count(&mp3);
      drmp3_seek_to_pcm_frame(&mp3, total / 2);
      drmp3_read_pcm_frames_s16(&mp3, 1152, pcm.data());
      drmp3_seek_to_pcm_frame(&mp3, total + 1000);
      drmp3_read_pcm_frames_s16(&mp3, 1152, pcm.data());
      drmp3_uninit(&mp3);
    }
  }

  drmp3dec dec;
  drmp3dec_init(&dec);
  std::vector<drmp3d_sample_t> pcm(DRMP3_MAX_SAMPLES_PER_FRAME);
  size_t offset = 0;
  for (int i = 0; i < 10000 && offset < size; ++i) {
    drmp3dec_frame_info info{};
    drmp3dec_decode_frame(&dec, data + offset, static_cast<int>(size - offset), pcm.data(), &info);
    if (info.frame_bytes <= 0) break;
    offset += static_cast<size_t>(info.frame_bytes);
  }
  return 0;
}
