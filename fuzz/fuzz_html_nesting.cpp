// The nesting bound before the HTML parser: after flattening with a small limit, the tree the
// parser builds must stay within a small multiple of it, whatever the markup (else some shape
// still nests unbounded and its parse stays quadratic); the cuts stay in order and in range.
#include <gumbo.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "util/html_nesting.h"
#include "util/xhtml.h"

namespace {

constexpr std::size_t k_limit = 8;

std::size_t tree_depth(const GumboNode* root) {
    std::vector<std::pair<const GumboNode*, std::size_t>> stack{{root, 1}};
    std::size_t deepest = 0;
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, depth);
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
        const GumboVector& kids = node->v.element.children;
        for (unsigned i = 0; i < kids.length; ++i) stack.emplace_back(static_cast<const GumboNode*>(kids.data[i]), depth + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view html(reinterpret_cast<const char*>(data), size);
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < size; at += 97) cuts.push_back(at);
    const auto flat = orvel::util::flatten_deep_html(html, cuts, k_limit);
    const std::string_view parsed = flat ? std::string_view(*flat) : html;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        if (cuts[i] > parsed.size() || (i > 0 && cuts[i] < cuts[i - 1])) {
            std::fprintf(stderr, "cut %zu out of place\n", i);
            std::abort();
        }
    }
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    options.max_errors = 0;
    GumboOutput* output = gumbo_parse_with_options(&options, parsed.data(), parsed.size());
    const std::size_t depth = tree_depth(output->root);
    gumbo_destroy_output(&options, output);
    if (depth > 3 * k_limit + 8) {
        std::fprintf(stderr, "nested %zu deep after flattening to %zu\n", depth, k_limit);
        std::abort();
    }
    (void)orvel::util::html_fragment_to_xhtml_parts(html, cuts);
    return 0;
}
