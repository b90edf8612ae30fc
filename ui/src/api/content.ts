// Addresses of the content scheme: `contentUrl` knows the bridge (orvel://localhost/orvel/ on the
// desktop, /orvel/ in the browser bridge); the others only build the route.
import { contentUrl } from './bridge';

export { contentUrl };

export const coverUrl = (id: string, version: number | string = 0) =>
  contentUrl(`cover/${id}${version && version !== '0' ? `?v=${version}` : ''}`);
export const fileUrl = (id: string) => contentUrl(`file/${id}`);
export const pageUrl = (id: string, n: number) => contentUrl(`page/${id}/${n}`);
export const resourceUrl = (id: string, path: string) => contentUrl(`res/${id}/${path}`);
