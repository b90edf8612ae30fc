import { start } from './frame/start';
import { installReader } from './reader';
import './frame/frame.css';
import './controls/controls.css';

installReader();
void start();
