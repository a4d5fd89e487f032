// The main window's recordings: the record button, the capture test of the
// layout, and the recording of the engine view while a class runs.
#pragma once

#include <cstdint>
#include <string>

namespace DuiLib {
class CControlUI;
}
struct GLFWwindow;

// Starts or stops the recording of the record button (config.json "Record");
// the button's text follows the state when it is given.
void ToggleMainWindowRecord(DuiLib::CControlUI* button);
// The id of the record button's recording, 0 when none runs.
int MainWindowRecordId();

// Starts or stops the capture test: the main window and the microphone into
// one FLV file in the program's writable folder; on stop the user is asked
// whether to open it.
void ToggleCaptureTest();
std::string CaptureTestPath();

// The class recording of the engine view's window (0 when it did not start), and its stop.
uint32_t StartClassRecording(const std::string& path, int audio_mode, int fps, int max_width, int max_height,
                             int video_bit_rate, int audio_bit_rate, GLFWwindow* view);
void StopClassRecording(uint32_t id);

// The folder recordings go to when config.json names none: the user's
// documents folder (XDG), else the home folder.
std::string DefaultRecordFolder();
