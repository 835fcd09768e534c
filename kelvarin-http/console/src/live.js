// Live refresh: while a screen that uses it is shown, every event from the
// daemon makes every cached query fetch again. A failed stream is closed and
// opened again after 5 s.
import { useEffect } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { eventsUrl } from './api.js';

const RETRY_MS = 5000;

export function useLiveRefresh() {
  const queryClient = useQueryClient();
  useEffect(() => {
    let source = null;
    let timer = null;
    let left = false;
    const retry = () => {
      if (!left && timer === null) timer = setTimeout(open, RETRY_MS);
    };
    function open() {
      timer = null;
      if (left) return;
      try {
        source = new EventSource(eventsUrl());
        source.onmessage = () => queryClient.invalidateQueries();
        source.onerror = () => {
          source.close();
          source = null;
          retry();
        };
      } catch {
        source = null;
        retry();
      }
    }
    open();
    return () => {
      left = true;
      if (timer !== null) clearTimeout(timer);
      if (source) source.close();
    };
  }, [queryClient]);
}
