export { Modal, Popover } from './Popover';
export { placePopover, type AnchorRect } from './place';
