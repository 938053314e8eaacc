/*
 * Holds the shared settings; an empty SaveSettings result counts as success.
 */
#include "appsettings_windows.h"

enricher::Settings appSettings;

bool saveAppSettings() { return enricher::SaveSettings(enricher::DataDir(), appSettings).empty(); }
