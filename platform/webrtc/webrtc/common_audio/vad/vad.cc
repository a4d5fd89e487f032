#include "webrtc/common_audio/vad/include/vad.h"

#include <algorithm>
#include <cmath>

namespace webrtc {

namespace {

struct Mode {
  double above_floor_db;  // level over the noise floor that counts as voice
  double min_db;          // absolute minimum level (dB below full scale)
  int hangover_ms;        // voice kept after the last loud frame
};

const Mode kModes[4] = {{9.0, -55.0, 200}, {11.0, -50.0, 150}, {13.0, -46.0, 100}, {16.0, -42.0, 60}};

class EnergyVad : public Vad {
 public:
  explicit EnergyVad(const Mode& mode) : mode_(mode) {}

  Activity VoiceActivity(const int16_t* audio, size_t num_samples, int sample_rate_hz) override {
    if (!audio || num_samples == 0) return kError;
    if (sample_rate_hz != 8000 && sample_rate_hz != 16000 && sample_rate_hz != 32000 && sample_rate_hz != 48000)
      return kError;
    const size_t per_ms = static_cast<size_t>(sample_rate_hz / 1000);
    const size_t ms = num_samples / per_ms;
    if (num_samples % per_ms != 0 || (ms != 10 && ms != 20 && ms != 30)) return kError;
    double sum = 0;
    for (size_t i = 0; i < num_samples; ++i) sum += static_cast<double>(audio[i]) * audio[i];
    const double rms = std::sqrt(sum / static_cast<double>(num_samples));
    const double db = 20.0 * std::log10(std::max(rms, 1.0) / 32768.0);
    // The floor falls at once to quieter frames and rises slowly (about
    // 3 dB a second), so that it follows background noise, not speech.
    if (floor_db_ > db)
      floor_db_ = db;
    else
      floor_db_ = std::min(db, floor_db_ + 0.003 * static_cast<double>(ms));
    const bool loud = db > floor_db_ + mode_.above_floor_db && db > mode_.min_db;
    if (loud)
      hang_ms_ = mode_.hangover_ms;
    else
      hang_ms_ = std::max(0, hang_ms_ - static_cast<int>(ms));
    return loud || hang_ms_ > 0 ? kActive : kPassive;
  }

  void Reset() override {
    floor_db_ = -60.0;
    hang_ms_ = 0;
  }

 private:
  const Mode mode_;
  double floor_db_ = -60.0;
  int hang_ms_ = 0;
};

}  // namespace

std::unique_ptr<Vad> CreateVad(Vad::Aggressiveness aggressiveness) {
  const int index = static_cast<int>(aggressiveness);
  if (index < 0 || index > 3) return nullptr;
  return std::make_unique<EnergyVad>(kModes[index]);
}

}  // namespace webrtc
