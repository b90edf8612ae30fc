// Mounted once with the application frame: runs the connect schedule and shows the phone dialog,
// the mini bar and the update banner.
import { useEffect } from 'react';
import { useAppState } from '../stores/appState';
import './connect.css';
import { MiniBar } from './MiniBar';
import { PhoneDialog } from './PhoneDialog';
import { defaultScheduleDeps, startConnectSchedule } from './schedule';
import { UpdateBanner } from './UpdateBanner';

export function ConnectMount() {
  const { phoneOpen, mini } = useAppState();
  useEffect(() => startConnectSchedule(defaultScheduleDeps()), []);
  return (
    <>
      {phoneOpen ? <PhoneDialog /> : null}
      {mini ? <MiniBar /> : null}
      <UpdateBanner />
    </>
  );
}

export default ConnectMount;
