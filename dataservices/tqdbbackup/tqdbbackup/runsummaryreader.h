// Reads back one line that JobSummaryJson wrote: how /BackupAll learns what
// the backup process of a workspace did (rows, blobs, warnings, its error).
#pragma once

#include <string_view>

#include "dataservices/tqdbbackup/tqdbbackup/runsummary.h"

namespace tq {

// Fills job from a JSON object of one line; keys it does not know are passed
// over, null leaves a field as it is. False when the text is not one JSON
// object of strings, numbers, booleans and nulls.
bool ReadJobSummaryJson(std::string_view line, JobSummary& job);

}  // namespace tq
