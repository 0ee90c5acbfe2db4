/*
 * Builds one linear FFmpeg graph from stage records. Each stage becomes an initialised instance
 * inside the graph, neighbours are linked in list order, and only then is the graph configured,
 * since configuration works on the finished links. Until that succeeds each instance is held by
 * its own handle, so an early return frees them; afterwards the handles let go and the graph is
 * the sole owner.
 */
#include "media/filter_graph.h"

#include <cstdio>

extern "C" {
#include <libavfilter/avfilter.h>
}

#include "exec/log.h"
#include "exec/trace_lines.h"

namespace tessara {
namespace {

constexpr std::string_view kFilterTag = LogTag::makeFilter;
constexpr std::string_view kGraphTag = LogTag::makeFilterGraph;

using FilterContextList = std::vector<FilterContextPtr>;

// Three filters give two links, 0 to 1 and 1 to 2; a list of one or none needs no link and
// succeeds.
bool linkInOrder(const FilterContextList& filters) {
    for (size_t i = 1; i < filters.size(); ++i) {
        AVFilterContext* from = filters[i - 1].get();
        AVFilterContext* to = filters[i].get();
        const int result = avfilter_link(from, 0, to, 0);
        if (result < 0) {
            logError(kGraphTag, result);
            log(kGraphTag, std::string("link filter failed: ") + from->name + "->" + to->name);
            return false;
        }
    }
    return true;
}

}  // namespace

namespace {
// Kept in the instance name, because a break is recognised by its filter name being empty.
constexpr const char* kIndependentBreak = "independent";
}  // namespace

FilterStage graph_break_stage(bool independent) {
    return {independent ? kIndependentBreak : "", "", {}};
}

bool is_graph_break(const FilterStage& stage) { return stage.filterName.empty(); }

// The break test comes first, since a real filter instance may also be named "independent".
bool is_independent_break(const FilterStage& stage) {
    return is_graph_break(stage) && stage.name == kIndependentBreak;
}

std::string filterArguments(const FilterOptions& options) {
    std::string text;
    // The map iterates in key order, not insertion order: w=640 and h=360 come out as
    // "h=360:w=640".
    for (const auto& [key, value] : options) {
        if (!text.empty()) text += ':';
        text += key;
        text += '=';
        text += value;
    }
    return text;
}

FilterContextPtr make_filter(AVFilterGraph* graph, FilterStage stage) {
    const AVFilter* filter = avfilter_get_by_name(stage.filterName.c_str());
    if (filter == nullptr) {
        log(kFilterTag, "find filter failed: " + stage.filterName);
        return {};
    }
    FilterContextPtr context =
        ownFilterContext(avfilter_graph_alloc_filter(graph, filter, stage.name.c_str()));
    if (!context) {
        log(kFilterTag, "create filter context failed.");
        return {};
    }
    const std::string arguments = filterArguments(stage.options);
    traceFilterArguments(arguments);
    const int result = avfilter_init_str(context.get(), arguments.c_str());
    if (result < 0) {
        logError(kFilterTag, result);
        return {};
    }
    return context;
}

FilterGraphPtr make_filter_graph(FilterStageList stages) {
    FilterGraphPtr graph = ownFilterGraph(avfilter_graph_alloc());
    if (!graph) return {};
    // Declared after the graph, so on failure the instances go first, then the graph.
    FilterContextList filters;
    filters.reserve(stages.size());
    for (FilterStage& stage : stages) {
        // Copied before the stage is moved away, so that the failure log can still name it.
        const std::string name = stage.name;
        FilterContextPtr filter = make_filter(graph.get(), std::move(stage));
        if (!filter) {
            log(kGraphTag, "make filter failed: " + name);
            return {};
        }
        filters.push_back(std::move(filter));
    }
    if (!linkInOrder(filters)) return {};
    if (avfilter_graph_config(graph.get(), nullptr) < 0) {
        log(kGraphTag, "avfilter_graph_config");
        return {};
    }
    // The graph owns its instances from here on and frees them with itself.
    for (FilterContextPtr& filter : filters) static_cast<void>(filter.release());
    return graph;
}

}  // namespace tessara
