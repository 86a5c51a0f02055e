// The timeline's geometry: every group's and row's offset from prefix sums, and the slice of
// groups and rows that meets the visible window widened by an overscan, found by binary search.

export const GROUP_HEADER = 34;
export const GROUP_FOOTER = 2;
export const GROUP_GAP = 20;
export const OVERSCAN = 320;

export interface GroupLayout {
  top: number;
  height: number;
  // Offsets of the rows within the group, from the group's top, with one more entry for the end.
  rowTops: number[];
}

export interface TimelineLayout {
  groups: GroupLayout[];
  totalHeight: number;
}

export function layoutTimeline(groupRowHeights: number[][]): TimelineLayout {
  const groups: GroupLayout[] = [];
  let top = 0;
  groupRowHeights.forEach((heights, index) => {
    const rowTops = [GROUP_HEADER];
    let end = GROUP_HEADER;
    for (const height of heights) {
      end += height;
      rowTops.push(end);
    }
    const height = end + GROUP_FOOTER;
    groups.push({ top, height, rowTops });
    top += height + (index < groupRowHeights.length - 1 ? GROUP_GAP : 0);
  });
  return { groups, totalHeight: top };
}

// The first index of ascending offsets whose value exceeds position (or, with inclusive, reaches
// it); offsets.length when none does.
export function firstAbove(offsets: number[], position: number, inclusive = false): number {
  let low = 0;
  let high = offsets.length;
  while (low < high) {
    const middle = (low + high) >>> 1;
    const offset = offsets[middle] as number;
    if (offset > position || (inclusive && offset === position)) high = middle;
    else low = middle + 1;
  }
  return low;
}

export interface GroupSlice {
  group: number;
  // Rendered rows [firstRow, endRow); rows outside are replaced by padding.
  firstRow: number;
  endRow: number;
}

export function visibleSlice(layout: TimelineLayout, scrollTop: number, viewportHeight: number): GroupSlice[] {
  const start = scrollTop - OVERSCAN;
  const end = scrollTop + viewportHeight + OVERSCAN;
  const groupEnds = layout.groups.map((group) => group.top + group.height);
  const slices: GroupSlice[] = [];
  for (let index = firstAbove(groupEnds, start); index < layout.groups.length; index += 1) {
    const group = layout.groups[index] as GroupLayout;
    if (group.top >= end) break;
    const local = (value: number) => value - group.top;
    const rowEnds = group.rowTops.slice(1);
    const rowStarts = group.rowTops.slice(0, -1);
    const firstRow = firstAbove(rowEnds, local(start));
    // Rows that start before the window's end: the first start at or past it ends the slice.
    const endRow = Math.max(firstRow, firstAbove(rowStarts, local(end), true));
    slices.push({ group: index, firstRow, endRow });
  }
  return slices;
}

export function sliceKey(slices: GroupSlice[]): string {
  return slices.map((slice) => `${slice.group}:${slice.firstRow}-${slice.endRow}`).join(',');
}
