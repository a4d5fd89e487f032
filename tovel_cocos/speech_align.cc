/*
 * Runs PocketSphinx over 16-bit mono recordings to find what was said and where each word and
 * phone lies. speech_align_text writes a model and dictionary for one sentence and hands them to
 * speech_align_file, which decodes the same samples twice: once for the word sequence, once to
 * align its states, and then writes JSON. speech_recognize_file instead cuts a recording into
 * utterances at silences, and speech_align_words aligns words the caller already knows, in one
 * pass. Where both locks are needed, align_text_lock is taken before state_lock; keep that order
 * to avoid a deadlock.
 */
#include "tovel_cocos/speech_align.h"

#include <sys/stat.h>

#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

extern "C" {
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include "phone_loop_search.h"
#include "pocketsphinx_internal.h"
#include "ps_alignment.h"
#include "state_align_search.h"
}

#include "cocos2d.h"
#include "tovel_cocos/speech_language_model.h"
#include "webrtc/base/logging.h"

namespace tovel_cocos {
namespace {

constexpr int kRate = 16000;
constexpr long kWavHeader = 44;
// Alignment frames are 16-bit: at 100 frames a second the decoder's alignment holds at most
// 327 s. Longer recordings are refused rather than wrapped.
constexpr long kMaxAlignSeconds = 300;
// 44 + 300 * 16000 * 2 = 9600044 bytes, at two bytes a sample.
constexpr long kMaxAlignBytes = kWavHeader + kMaxAlignSeconds * kRate * 2;
// 2048 samples are 128 ms at 16 kHz, so speech_recognize_file notices a silence in steps of that
// size.
constexpr size_t kBlockSamples = 2048;

// HmmDir returns a reference, so the caller must hold this lock for as long as it uses the string.
// The string is never destroyed and stays usable during process exit.
std::mutex state_lock;  // speech_hmm_dir
std::string& HmmDir() {
  static auto* dir = new std::string("en-us");
  return *dir;
}
// One sentence model at a time: the files test.lm and test.dict are shared, and the main
// dictionary must not change while one is written.
std::mutex align_text_lock;

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Opens a regular file for reading; null (and errno set by fopen or EISDIR) otherwise.
File OpenRegular(const char* path, long* size) {
  // Opened first and checked through the descriptor, so the file tested is the one read. A
  // directory can be opened this way on Linux and is turned away by the type check. The size is
  // set only on success.
  File f(fopen(path, "rb"));
  struct stat st;
  if (f && (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode))) f.reset();
  if (f && size) *size = static_cast<long>(st.st_size);
  return f;
}

// The comparison is case-sensitive and needs at least one character before the suffix: "a.wav"
// matches, ".wav" does not.
bool EndsWithWav(const char* path) {
  size_t n = strlen(path);
  return n > 4 && memcmp(path + n - 4, ".wav", 4) == 0;
}

// ps_init keeps its own reference to the configuration, so dropping this one does not take it away
// from a living decoder.
struct ConfigFree {
  void operator()(cmd_ln_t* c) const { cmd_ln_free_r(c); }
};
struct DecoderFree {
  void operator()(ps_decoder_t* ps) const { ps_free(ps); }
};
struct AlignmentFree {
  void operator()(ps_alignment_t* al) const { ps_alignment_free(al); }
};
using Config = std::unique_ptr<cmd_ln_t, ConfigFree>;
using Decoder = std::unique_ptr<ps_decoder_t, DecoderFree>;
using Alignment = std::unique_ptr<ps_alignment_t, AlignmentFree>;

// An empty indentation puts everything on one line, and the newline ends the text.
std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value) + "\n";
}

// Decodes samples as one whole utterance with the decoder's current search.
int DecodeUtterance(ps_decoder_t* ps, const std::vector<int16_t>& samples) {
  // Both passes of speech_align_file come through here with the same samples; starting a new
  // stream keeps the second from continuing the first.
  ps_start_stream(ps);
  if (ps_start_utt(ps) < 0) return -1;
  // The last argument says that this is the whole utterance, so features can be normalised over
  // all of it. With no samples the utterance is just started and ended.
  if (!samples.empty() && ps_process_raw(ps, samples.data(), samples.size(), FALSE, TRUE) < 0) {
    ps_end_utt(ps);
    return -1;
  }
  return ps_end_utt(ps);
}

// Walks the words of a filled alignment and, within each, its phones. pls supplies a score for
// each context-independent phone in each frame, which shows whether another phone fitted the audio
// better than the expected one.
std::string AlignmentToJson(ps_alignment_t* al, dict_t* dict, bin_mdef_t* mdef, ps_search_t* pls) {
  LOG(LS_INFO) << ps_alignment_n_words(al) << " words " << ps_alignment_n_phones(al) << " phones "
               << ps_alignment_n_states(al) << " states";
  const int n_ci = bin_mdef_n_ciphone(mdef);
  const int n_rows = phone_loop_search_n_rows(pls);
  // A row is expected to have one column more than there are phones. If the layout differs, the
  // phones are left out and the words still get their times.
  const bool rows_fit = phone_loop_search_row_width(pls) == n_ci + 1;
  // Stays null until the first word is appended, so a recording with only fillers gives "null"; a
  // word without usable phones likewise has null phones.
  Json::Value root;
  for (int i = 0; i < al->word.n_ent; ++i) {
    const ps_alignment_entry_t& w = al->word.seq[i];
    const char* text = dict_wordstr(dict, w.id.wid);
    // Fillers are skipped, but i still counts them, which the parent test of the phone loop relies
    // on.
    if (!strcmp(text, "<s>") || !strcmp(text, "<sil>") || !strcmp(text, "[SPEECH]") || !strcmp(text, "</s>"))
      continue;
    LOG(LS_INFO) << "WORD [" << text << "] " << w.start << " -> " << w.start + w.duration << " (score: " << w.score
                 << ") (ascore:" << (w.duration ? w.score / w.duration : 0) << ")";
    Json::Value word;
    word["sf"] = w.start;
    // The end is exclusive: start 10 with duration 5 gives 15, the first frame after the word.
    word["ef"] = w.start + w.duration;
    word["score"] = w.score;
    word["word"] = text;
    Json::Value phones;
    // A word's phones are stored one after another from w.child; the first one with another parent
    // ends the loop.
    for (int p = w.child; w.child != PS_ALIGNMENT_NONE && p < al->sseq.n_ent && al->sseq.seq[p].parent == i; ++p) {
      const ps_alignment_entry_t& ph = al->sseq.seq[p];
      // Besides dropping unusable phones, this guarantees that the frame loop below runs at least
      // once, so the divisions by n are defined.
      if (!rows_fit || ph.start < 0 || ph.start >= n_rows || ph.duration <= 0) continue;
      // Sums in 64 bits: an inactive phone scores the worst value in every frame.
      std::vector<int64_t> sums(n_ci, 0);
      int n = 0;
      // Stops at the last stored row. n counts the frames really summed, which may be fewer than
      // the duration.
      for (int f = ph.start; f < ph.start + ph.duration && f < n_rows; ++f, ++n) {
        const int32* row = phone_loop_search_row(pls, f);
        for (int k = 0; k < n_ci; ++k) sums[k] += row[k];
      }
      int best = -1;
      // The start value is -536870912. If no sum lies above it, best stays -1 and the phone gets
      // zeros and an empty best name. On a tie the lower phone index wins.
      int64_t best_sum = static_cast<int32_t>(0xE0000000);
      for (int k = 0; k < n_ci; ++k)
        if (sums[k] > best_sum) best_sum = sums[k], best = k;
      const int expected = ph.id.pid.cipid;
      // Average gap per frame: 0 when the expected phone was the best, negative otherwise. Sums of
      // -900 expected and -600 best over 3 frames give ps -100 and best_ps -200.
      const int64_t ps = best < 0 ? 0 : (sums[expected] - best_sum) / n;
      const int64_t best_ps = best < 0 ? 0 : best_sum / n;
      const char* expected_name = bin_mdef_ciphone_str(mdef, expected);
      const char* best_name = best < 0 ? "" : bin_mdef_ciphone_str(mdef, best);
      LOG(LS_INFO) << "  PHONE [" << expected_name << "][" << ps << "] [" << best_name << "][" << best_ps << "] "
                   << ph.start << " -> " << ph.start + ph.duration << " (score: " << ph.score << ")";
      Json::Value phone;
      phone["ps"] = static_cast<Json::Int64>(ps);
      phone["best_ps"] = static_cast<Json::Int64>(best_ps);
      phone["best_phone"] = best_name;
      phone["sf"] = ph.start;
      phone["ef"] = ph.start + ph.duration;
      phone["score"] = ph.score;
      phone["phone"] = expected_name;
      phones.append(phone);
    }
    word["phones"] = phones;
    root.append(word);
  }
  return CompactJson(root);
}

}  // namespace

// Needs at least 36 bytes. The fields are little-endian: format 1 (PCM), one channel, the rate, 16
// bits a sample. Rate bytes 80 3E 00 00 read as 128 + 62 * 256 = 16000.
bool check_wav_format(const unsigned char* h, int rate) {
  auto u16 = [h](int at) { return h[at] | h[at + 1] << 8; };
  // The top byte is widened first, as shifting it by 24 as an int could reach the sign bit.
  uint32_t r = h[24] | h[25] << 8 | h[26] << 16 | static_cast<uint32_t>(h[27]) << 24;
  return u16(20) == 1 && u16(22) == 1 && static_cast<int64_t>(r) == rate && u16(34) == 16;
}

// A null model folder keeps the current one; a null dictionary loads the default. Waits for a
// running speech_align_text, because the dictionary may not change under it.
void speech_align_init(const char* dictionary_path, const char* acoustic_model_dir) {
  std::lock_guard<std::mutex> guard(align_text_lock);
  if (acoustic_model_dir) {
    std::lock_guard<std::mutex> state(state_lock);
    HmmDir() = acoustic_model_dir;
  }
  speech_load_dictionary(dictionary_path ? dictionary_path : "cmudict-en-us.dict");
}

// Returns a copy made under the lock, so the caller can use it while another thread sets a new
// folder.
std::string speech_hmm_dir() {
  std::lock_guard<std::mutex> state(state_lock);
  return HmmDir();
}

std::string speech_align_line(const char* audio_path, const char* sentence) {
  if (!audio_path || !sentence) return "";
  return speech_align_text(audio_path, sentence);
}

// The lock covers the alignment as well as the writing, because the decoder reads the two shared
// files. Concurrent calls therefore run one after another.
std::string speech_align_text(const char* audio_path, const char* sentence) {
  std::lock_guard<std::mutex> guard(align_text_lock);
  std::string base = cocos2d::FileUtils::getInstance()->getWritablePath() + "test";
  speech_build_language_model(sentence, base.c_str());
  return speech_align_file(audio_path, (base + ".lm").c_str(), (base + ".dict").c_str());
}

// Returns the JSON text, or an empty string on any failure, with most reasons in the log. It takes
// no lock on the model files, so callers passing shared ones must guard them.
std::string speech_align_file(const char* audio_path, const char* lm_path, const char* dict_path) {
  if (!audio_path || !lm_path || !dict_path) {
    LOG(LS_ERROR) << "speech_align_file: missing argument";
    return "";
  }
  long size = 0;
  File file = OpenRegular(audio_path, &size);
  if (!file) {
    LOG(LS_ERROR) << "Failed to open file '" << audio_path << "' for reading";
    return "";
  }
  long start = 0;
  // The suffix alone decides whether a header is expected; other files are read as bare samples
  // from the first byte. Reading the header leaves the file at the first sample.
  if (EndsWithWav(audio_path)) {
    unsigned char header[kWavHeader];
    if (fread(header, 1, sizeof header, file.get()) != sizeof header || !check_wav_format(header, kRate)) {
      LOG(LS_ERROR) << "Failed to process file '" << audio_path << "' due to format mismatch.";
      return "";
    }
    start = kWavHeader;
  }
  if (size > kMaxAlignBytes) {
    LOG(LS_ERROR) << "Failed to process file '" << audio_path << "': longer than " << kMaxAlignSeconds << " s";
    return "";
  }
  // Cannot go below zero, as a .wav file reaches this point only after its 44 bytes were read. An
  // odd last byte is dropped: 32001 data bytes give 16000 samples.
  std::vector<int16_t> samples(static_cast<size_t>(size - start) / 2);
  // Shrinks to what was really read, so a short read leaves no zero samples at the end.
  samples.resize(samples.empty() ? 0 : fread(samples.data(), 2, samples.size(), file.get()));
  file.reset();

  // Silence removal is off so that no frames are dropped and frame numbers keep matching times in
  // the recording. The folder's temporary string lives until the call returns.
  Config config(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", speech_hmm_dir().c_str(), "-lm", lm_path, "-dict",
                            dict_path, "-remove_noise", "no", "-remove_silence", "no", "-fwdtree", "no", nullptr));
  if (!config) return "";
  Decoder ps(ps_init(config.get()));
  if (!ps) {
    LOG(LS_ERROR) << "speech_align_file: the decoder cannot be made from " << lm_path << " and " << dict_path;
    return "";
  }
  // First pass: what was said.
  if (DecodeUtterance(ps.get(), samples) < 0) return "";
  int32 score = 0;
  // Null when nothing was recognised, which ends with an empty result.
  const char* hyp = ps_get_hyp(ps.get(), &score);
  if (!hyp) return "";
  LOG(LS_INFO) << hyp;
  Alignment al(ps_alignment_init(ps->d2p));
  // The recognised words are framed by the sentence marks. Durations are 0 here because the second
  // pass finds them.
  ps_alignment_add_word(al.get(), dict_wordid(ps->dict, "<s>"), 0);
  // ps_seg_next frees the iterator when it runs out, so leaving this loop early would require
  // ps_seg_free.
  for (ps_seg_t* seg = ps_seg_iter(ps.get()); seg; seg = ps_seg_next(seg)) {
    int sf = 0, ef = 0;
    int32 ascr = 0, lscr = 0, lback = 0;
    const char* word = ps_seg_word(seg);
    ps_seg_frames(seg, &sf, &ef);
    int32 post = ps_seg_prob(seg, &ascr, &lscr, &lback);
    char line[256];
    snprintf(line, sizeof line, "%20s %4d->%4d %f %d %d %d", word, sf, ef, logmath_exp(ps_get_logmath(ps.get()), post),
             ascr, lscr, lback);
    LOG(LS_INFO) << line;
    int32 wid = dict_wordid(ps->dict, word);
    // A word the dictionary lacks has no phones to align and is left out.
    if (wid != BAD_S3WID) ps_alignment_add_word(al.get(), wid, 0);
  }
  ps_alignment_add_word(al.get(), dict_wordid(ps->dict, "</s>"), 0);
  // Expands the words into phones and states; the search below needs them, so this must come after
  // the last word was added.
  if (ps_alignment_populate(al.get()) < 0) {
    LOG(LS_ERROR) << "speech_align_file: the alignment of " << audio_path << " cannot be expanded";
    return "";
  }
  // Second pass: where each state of those words lies.
  ps_search_t* search = state_align_search_init("state_align", ps->config, ps->acmod, al.get());
  // Once set, the search belongs to the decoder and must not be freed here; only on failure is it
  // still ours.
  if (!search || ps_set_current_search(ps.get(), search) < 0) {
    if (search) ps_search_free(search);
    return "";
  }
  if (DecodeUtterance(ps.get(), samples) < 0) {
    LOG(LS_ERROR) << "speech_align_file: the alignment of " << audio_path << " did not reach its last word";
    return "";
  }
  // The names and scores belong to the decoder, so the text has to be built while ps is alive.
  return AlignmentToJson(al.get(), ps->dict, ps->acmod->mdef, ps_get_phone_loop_search(ps.get()));
}

// Appends one entry per utterance in which something was recognised. On false, *error says why and
// nothing was appended, since all failures come before decoding.
bool speech_recognize_file(const std::vector<std::pair<std::string, std::string>>& options,
                           std::vector<SpeechUtterance>* utterances, std::string* error) {
  // Silences the library's own log for the whole process, not just for this call.
  err_set_logfp(nullptr);
  err_set_callback(nullptr, nullptr);
  // The decoder's options plus the file to transcribe.
  std::vector<arg_t> args;
  // The table ends with an entry whose name is null. It is copied without that end so that -infile
  // can be added before a new one.
  for (const arg_t* a = ps_args(); a->name; ++a) args.push_back(*a);
  args.push_back({"-infile", ARG_STRING, nullptr, "Audio file to transcribe."});
  args.push_back({nullptr, 0, nullptr, nullptr});
  // No options are passed, so each starts with its default; the caller's follow one by one below.
  Config config(cmd_ln_init(nullptr, args.data(), TRUE, nullptr));
  if (!config) {
    *error = "invalid config";
    return false;
  }
  for (const auto& [name, value] : options) {
    const arg_t* a = args.data();
    while (a->name && name != a->name) ++a;
    // Only text options take a text: the decoder's setter would free a number as a pointer.
    if (!a->name || (a->type & ~ARG_REQUIRED) != ARG_STRING) {
      LOG(LS_ERROR) << "recognize: option " << name << " is unknown or not a text option; left out";
      // A rejected option does not fail the call.
      continue;
    }
    cmd_ln_set_str_r(config.get(), name.c_str(), value.c_str());
  }
  Decoder ps(ps_init(config.get()));
  if (!ps) {
    *error = "invalid config";
    return false;
  }
  const char* infile = cmd_ln_str_r(config.get(), "-infile");
  File file = infile ? OpenRegular(infile, nullptr) : File();
  if (!file) {
    *error = "cannot open input audio file";
    return false;
  }
  unsigned char header[kWavHeader];
  // The rate is compared with the decoder's own -samprate, so a caller who changes that option can
  // use recordings of another rate.
  if (fread(header, 1, sizeof header, file.get()) != sizeof header ||
      !check_wav_format(header, static_cast<int>(cmd_ln_float32_r(config.get(), "-samprate")))) {
    *error = "input audio file is invalid .wav ";
    return false;
  }
  // This decoder counts frames from the start of the stream; results count them from the
  // start of their utterance.
  int first_frame = 0;
  auto start_utterance = [&] {
    // Must be read before decoding moves it on. For an utterance starting at stream frame 250, a
    // segment at 262 to 280 is reported as 12 to 30.
    first_frame = ps->acmod->output_frame;
    ps_start_utt(ps.get());
  };
  auto collect = [&] {
    int32 score = 0;
    const char* hyp = ps_get_hyp(ps.get(), &score);
    // An utterance without a hypothesis adds no entry.
    if (!hyp) return;
    SpeechUtterance u;
    u.hyp = hyp;
    for (ps_seg_t* seg = ps_seg_iter(ps.get()); seg; seg = ps_seg_next(seg)) {
      SpeechSegment s;
      s.word = ps_seg_word(seg);
      ps_seg_frames(seg, &s.sf, &s.ef);
      s.sf -= first_frame;
      s.ef -= first_frame;
      int32 ascr = 0, lscr = 0, lback = 0;
      s.pprob = static_cast<float>(logmath_exp(ps_get_logmath(ps.get()), ps_seg_prob(seg, &ascr, &lscr, &lback)));
      s.ascr = ascr, s.lscr = lscr, s.lback = lback;
      u.segments.push_back(s);
    }
    utterances->push_back(std::move(u));
  };
  start_utterance();
  bool in_speech = false;
  int16_t block[kBlockSamples];
  size_t n;
  while ((n = fread(block, 2, kBlockSamples, file.get())) > 0) {
    ps_process_raw(ps.get(), block, n, FALSE, FALSE);
    // An utterance ends when the decoder has heard speech and then reports silence. Silence before
    // any speech changes nothing, so it stays part of the utterance that follows.
    if (ps_get_in_speech(ps.get())) {
      in_speech = true;
    } else if (in_speech) {
      ps_end_utt(ps.get());
      // Results are read after the utterance has ended and before the next one starts, which would
      // replace them.
      collect();
      start_utterance();
      in_speech = false;
    }
  }
  // The open utterance is always ended, but collected only if the file stopped during speech;
  // trailing silence gives no entry.
  ps_end_utt(ps.get());
  if (in_speech) collect();
  return true;
}

// The words are fixed by the caller, so no language model is needed. Results are appended to *out
// only after the alignment succeeded; samples are read from the file's first byte.
bool speech_align_words(const std::string& hmm, const std::string& dict, const std::string& audio_path,
                        const std::vector<std::string>& words, std::vector<AlignedWord>* out,
                        std::string* error) {
  Config config(cmd_ln_init(nullptr, ps_args(), FALSE, "-hmm", hmm.c_str(), "-dict", dict.c_str(), "-samprate",
                            "16000", nullptr));
  // A missing configuration leaves the decoder null as well, so one test covers both.
  Decoder ps(config ? ps_init(config.get()) : nullptr);
  if (!ps) {
    *error = "invalid config";
    return false;
  }
  if (words.empty()) {
    *error = "no words to align";
    return false;
  }
  Alignment al(ps_alignment_init(ps->d2p));
  for (const std::string& w : words) {
    int32 wid = dict_wordid(ps->dict, w.c_str());
    // One unknown word fails the whole call, unlike in speech_align_file, because the caller
    // expects each word back.
    if (wid == BAD_S3WID) {
      *error = "word not in the dictionary: " + w;
      return false;
    }
    ps_alignment_add_word(al.get(), wid, 0);
  }
  if (ps_alignment_populate(al.get()) < 0) {
    *error = "too many words to align";
    return false;
  }
  File file = OpenRegular(audio_path.c_str(), nullptr);
  if (!file) {
    *error = "cannot open input audio file";
    return false;
  }
  // This search is driven by hand below and never given to the decoder, so it must be freed here.
  ps_search_t* search = state_align_search_init("state_align", config.get(), ps->acmod, al.get());
  if (!search) {
    *error = "invalid config";
    return false;
  }
  acmod_t* acmod = ps->acmod;
  acmod_start_utt(acmod);
  ps_search_start(search);
  int16_t block[kBlockSamples];
  size_t n;
  int frames = 0;
  bool too_long = false;
  while (!too_long && (n = fread(block, 2, kBlockSamples, file.get())) > 0) {
    const int16* data = block;
    size_t left = n;
    while (left > 0) {
      size_t before = left;
      // Moves data forward and lowers left by what it took, which may be less than the block; the
      // outer loop offers the rest.
      if (acmod_process_raw(acmod, &data, &left, FALSE) < 0) break;
      // Uses up each finished frame before more samples go in. The step must precede the advance,
      // which moves output_frame on and lowers n_feat_frame.
      while (acmod->n_feat_frame > 0) {
        ps_search_step(search, acmod->output_frame);
        acmod_advance(acmod);
        // The limit is 300 * 100 = 30000 frames. frames only grows, so once true this stays true
        // and stops the reading.
        too_long = ++frames >= kMaxAlignSeconds * 100;
      }
      // If no sample was taken, another round would not help and the loop would never end.
      if (left == before) break;
    }
  }
  acmod_end_utt(acmod);
  // Finishing fills in the times. Without a single frame, or past the limit, it is skipped and
  // counts as failed.
  int finished = frames > 0 && !too_long ? ps_search_finish(search) : -1;
  // The results are in al, so the search can go before they are read.
  ps_search_free(search);
  if (finished < 0) {
    *error = too_long ? "input audio file is too long" : "alignment failed";
    return false;
  }
  for (int i = 0; i < al->word.n_ent; ++i) {
    const ps_alignment_entry_t& w = al->word.seq[i];
    AlignedWord word;
    word.word = dict_wordstr(ps->dict, w.id.wid);
    word.sf = w.start, word.ef = w.start + w.duration, word.score = w.score;
    // Follows the same parent links as AlignmentToJson, but keeps each phone and includes filler
    // words the caller passed.
    for (int p = w.child; w.child != PS_ALIGNMENT_NONE && p < al->sseq.n_ent && al->sseq.seq[p].parent == i; ++p) {
      const ps_alignment_entry_t& ph = al->sseq.seq[p];
      word.phones.push_back({bin_mdef_ciphone_str(ps->acmod->mdef, ph.id.pid.cipid), ph.start,
                             ph.start + ph.duration, ph.score});
    }
    out->push_back(std::move(word));
  }
  return true;
}

}  // namespace tovel_cocos
