#ifndef GLEANWRIGHT_APPSETTINGS_WINDOWS_H_
#define GLEANWRIGHT_APPSETTINGS_WINDOWS_H_

// The desktop program's one in-memory copy of the user's settings, loaded
// during start-up, and its save. UI thread only; no lock.

#include "enricher/model/settings.h"

extern enricher::Settings appSettings;

// Saves appSettings to the data folder. Returns false when the file could not
// be written (the caller decides whether the user hears of it).
bool saveAppSettings();

#endif  // GLEANWRIGHT_APPSETTINGS_WINDOWS_H_
