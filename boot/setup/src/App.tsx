import { useLayoutEffect } from 'react';
import { InstallerFlow, useFlow } from './flow/InstallerFlow';
import { shownScreen } from './flow/logic';
import { Frame } from './frame/Frame';
import { Done } from './screens/Done';
import { Checking } from './screens/Checking';
import { Cloud } from './screens/Cloud';
import { EngineScreen } from './screens/EngineScreen';
import { ErrNet, ErrPerm, ErrSpace } from './screens/Errors';
import { Menu } from './screens/Menu';
import { Plan } from './screens/Plan';
import { Prompt } from './screens/Prompt';
import { Run } from './screens/Run';
import { Server } from './screens/Server';
import { Update } from './screens/Update';
import { Waiting } from './screens/Waiting';
import { Worker } from './screens/Worker';

// Screens that show this computer's models and engine wait for the start-up loading.
const NEEDS_DATA = new Set(['menu', 'plan', 'engine']);

function Screen() {
  const f = useFlow();
  const screen = shownScreen(f.screen);
  if (screen === 'checking') return <Checking />;
  if (NEEDS_DATA.has(screen) && !f.ready) return <Waiting text="Kavelo kijkt wat er op deze computer staat…" />;
  if (screen === 'menu') return <Menu />;
  if (screen === 'plan') return <Plan />;
  if (screen === 'engine') return <EngineScreen />;
  if (screen === 'worker') return <Worker />;
  if (screen === 'prompt') return <Prompt />;
  if (screen === 'done') return <Done />;
  if (screen === 'server') return <Server />;
  if (screen === 'cloud') return <Cloud />;
  if (screen === 'run' || screen === 'update-run') return <Run />;
  if (screen === 'err-net') return <ErrNet />;
  if (screen === 'err-space') return <ErrSpace />;
  if (screen === 'err-perm') return <ErrPerm />;
  if (screen === 'update') return <Update />;
  // Every screen has its component: a screen added without one does not compile.
  const unhandled: never = screen;
  return unhandled;
}

export function App() {
  useLayoutEffect(() => {
    performance.mark('kavelo:first-render');
  }, []);
  return (
    <InstallerFlow>
      <Frame>
        <Screen />
      </Frame>
    </InstallerFlow>
  );
}
