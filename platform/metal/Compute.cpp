// Compute dispatch of the CPU GPU.
//
// dispatchThreads runs the kernel once per position of the grid, whatever the threadgroup size
// (kernels must not depend on it). The grid is cut into tasks of whole rows (or, for grids of a
// few rows, pieces of rows); the pool runs the tasks, and each task calls the kernel's row
// wrapper once per row, which loops over x with the kernel inlined.
#include <algorithm>

#include "metal/Internal.h"

namespace MTL {
namespace detail {

void executeDispatch(const ComputePipelineStatePtr& pipeline, const StageBindings& bindings, Size grid, Size group) {
    if (!pipeline || !pipeline->function()) return;
    const auto* entry = pipeline->function()->entry();
    if (!entry || !entry->kernelRow) return;
    if (grid.width == 0 || grid.height == 0 || grid.depth == 0) return;
    metal::Args args;
    bindings.resolve(args);
    args.threadsPerGrid = metal::uint3(uint32_t(grid.width), uint32_t(grid.height), uint32_t(grid.depth));
    args.threadsPerThreadgroup = metal::uint3(uint32_t(group.width), uint32_t(group.height), uint32_t(group.depth));

    const UInteger rows = grid.height * grid.depth;
    constexpr UInteger kThreadsPerTask = 8192;
    // Few rows: split each row into pieces so that all cores get work. The pieces are kept short:
    // a grid of one or a few rows is often one whose threads each loop over a whole column (a
    // column sum, a histogram, a seam strip's column statistics), so even a row of a couple of
    // thousand threads is much work (a row of 1920 cut at 256 left 7 pieces for 8 cores); a piece
    // costs the pool next to nothing. Up to about kMaxFewRowTasks tasks over all the rows.
    constexpr UInteger kMinPieceWidth = 64;
    constexpr UInteger kMaxFewRowTasks = 256;
    const UInteger pieces =
        rows >= 64
            ? 1
            : std::max<UInteger>(1, std::min<UInteger>({64, grid.width / kMinPieceWidth, kMaxFewRowTasks / rows}));
    const UInteger pieceWidth = (grid.width + pieces - 1) / pieces;
    const UInteger rowsPerTask = pieces > 1 ? 1 : std::max<UInteger>(1, kThreadsPerTask / grid.width);
    const UInteger rowTasks = (rows + rowsPerTask - 1) / rowsPerTask;
    const auto fn = entry->kernelRow;
    parallelFor(rowTasks * pieces, [&](size_t task) {
        const UInteger rowTask = task / pieces, piece = task % pieces;
        const UInteger x0 = piece * pieceWidth, x1 = std::min(grid.width, x0 + pieceWidth);
        if (x0 >= x1) return;
        const UInteger r1 = std::min(rows, (rowTask + 1) * rowsPerTask);
        for (UInteger r = rowTask * rowsPerTask; r < r1; ++r)
            fn(args, uint32_t(x0), uint32_t(x1), uint32_t(r % grid.height), uint32_t(r / grid.height));
    });
}

}  // namespace detail
}  // namespace MTL
