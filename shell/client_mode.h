// Client modes, the start-up switches of section App and the start pages.
#ifndef SHELL_CLIENT_MODE_H_
#define SHELL_CLIENT_MODE_H_

#include <functional>
#include <string>

constexpr int kClientModeCount = 12;
// Mode names indexed by client type; type 0 ("none") means no mode was chosen.
extern const char kClientModeNames[kClientModeCount][32];

// Process-wide values chosen at start-up.
int GetClientType();
void SetClientType(int type);
const char* GetClientModeName();  // name of the current client type
bool IsTestMode();                // the test flag
bool IsIntegrationMode();         // the integration flag

int ClientTypeFromName(const char* name);
void LoadAppSettings();
// Command line, config.ini and the start events; returns the client type. Ends the
// process with exit code 0 after printing the help for --help.
int InitClientMode();

std::string GetAppUrl();
std::string GetStartUrl();
std::string GetLoadingPageUrl();
std::string GetChannel();
std::string GetAppVersion();

// The engine's application version text ("" while no application instance exists).
void SetAppVersionSource(std::function<std::string()> source);

// Start-up values back in place (tests).
void ResetClientModeForTest();

// Name of the launch event for a CliMode text ("luanch." + text), or "" when the text
// cannot name an event (too long for 255 bytes, or holding a path separator).
std::string LaunchEventName(const std::string& cli_mode);

#endif  // SHELL_CLIENT_MODE_H_
