// `daqhost history [--archive FILE | --station FILE] NODE.ATTR... [ctl history's options]`: the
// archived values of a stopped station, read from its archive file.
#pragma once

int offlineHistory(int argc, char** argv);
