import { start } from './frame/start';
import './frame/frame.css';
import './controls/controls.css';

void start();
