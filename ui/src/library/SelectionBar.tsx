// The selection bar lives with the bulk edits in ./selection.
export { SelectionBar } from './selection/SelectionBar';
