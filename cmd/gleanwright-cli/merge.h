#ifndef GLEANWRIGHT_CMD_CLI_MERGE_H_
#define GLEANWRIGHT_CMD_CLI_MERGE_H_

// "gleanwright-cli merge": one run folder from the run folders of a sharded run.

#include <string>
#include <vector>

namespace gwcli {

// Merges as the arguments after "merge" ask and returns the exit status; the
// output folder's path goes to stdout.
int RunMerge(const std::vector<std::string>& args);

}  // namespace gwcli

#endif  // GLEANWRIGHT_CMD_CLI_MERGE_H_
