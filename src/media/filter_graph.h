// Linear FFmpeg filter graphs built from stage records.
//
// A FilterStage names one filter instance and its options; make_filter creates one instance
// inside a graph, make_filter_graph links a list of stages in order and configures the graph.
// Every failure is logged and leaves nothing behind: the caller gets an empty handle.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "media/handles.h"

namespace tessara {

// Option name to value, both as FFmpeg's option parser reads them. Values are passed on
// unescaped, so a value holding ':' must carry FFmpeg's escape already.
using FilterOptions = std::map<std::string, std::string>;

struct FilterStage {
    std::string name;        // instance name, unique within one graph
    std::string filterName;  // FFmpeg filter, e.g. "scale"
    FilterOptions options;
};

// Stages in chain order: each one's output feeds the next one's input.
using FilterStageList = std::vector<FilterStage>;

// Marks, in a chain split over several graphs (see VideoFilter), where one graph ends and the
// next begins. make_filter_graph refuses it. `independent`: the graph before the break makes
// each picture from that picture alone (none of its filters keeps anything from one picture
// for the next), so copies of it may work on consecutive pictures at once.
FilterStage graph_break_stage(bool independent = false);
bool is_graph_break(const FilterStage& stage);
bool is_independent_break(const FilterStage& stage);

// The options joined as "name=value" pairs separated by ':' (empty for no options).
std::string filterArguments(const FilterOptions& options);

// Creates and initialises one instance of stage.filterName named stage.name inside `graph`
// (borrowed). The handle frees the instance (and takes it out of the graph) unless released.
// Writes the argument text as a line to standard error. Empty on failure.
[[nodiscard]] FilterContextPtr make_filter(AVFilterGraph* graph, FilterStage stage);

// One configured graph holding the stages linked in list order (pad 0 to pad 0). The stages
// are consumed. Empty on failure, with every instance made so far freed.
[[nodiscard]] FilterGraphPtr make_filter_graph(FilterStageList stages);

}  // namespace tessara
